#!/usr/bin/env bash
# The figures beside the rcodes, on the built binary with the demo peer and rate limiting on:
# question types, client families, NODATA, reply sizes, truncations by reason (a reply too large
# for a datagram, rate-limit slips), HTTP request durations, listener state, peer call and pass
# durations, each moved exactly by known traffic; promtool check metrics finds nothing, and the
# operations alert rules pass their promtool scenarios.
#   metrics_figures_test.sh OZN DEMOPEER DATAFILE
. "$(dirname "$0")/lib.sh"
OZN="$1"
PEER="$2"
DATA="$3"
HERE="$(cd "$(dirname "$0")" && pwd)"
OPS=(python3 "$HERE/ops_client.py")
CLIENT=(python3 "$HERE/metrics_client.py")
for tool in promtool dig curl python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
promtool test rules "$HERE/prometheus/ozn-alerts-ops.test.yml" >"$work/rules.log" 2>&1 ||
  fail "promtool test rules: $(cat "$work/rules.log")"

# The demo names and "bigx", whose TXT reply is 65,510 bytes, more than an IPv4 datagram holds
# (65,507): header 12, question 15, record head 21, 255 strings of 255 bytes and one of 181.
python3 - "$DATA" "$work/names.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
doc["aliases"].append({"alias": "bigx", "address": "BIGX", "comment": ""})
doc["records"]["bigx"] = {"records": [{"type": "TXT", "txt": ["x" * 255] * 255 + ["x" * 181]}]}
json.dump(doc, open(sys.argv[2], "w"))
PY
peer="$(free_port)"
"$PEER" --port "$peer" --data "$work/names.json" >"$work/peer.log" 2>&1 &
pids+=($!)
wait_for "$work/peer.log" listening 20 || fail "demo peer did not start"
dns="$(free_port)" http="$(free_port)" m="$(free_port)"
env -i PATH="$PATH" HOME="$work" DNS_PORT="$dns" HTTP_PORT="$http" METRICS_PORT="$m" \
  CHECK_INTERVAL=3600 RRL_RATE=20 RRL_SLIP=1 \
  DAEMON_URL="http://127.0.0.1:$peer" HSD_URL="http://127.0.0.1:$peer/" \
  "$OZN" >"$work/ozn.log" 2>&1 &
pids+=($!)
wait_for "$work/ozn.log" "^HTTP API listening on :$http\$" 30 || fail "no HTTP line"
wait_tcp "$dns" 10 || fail "DNS over TCP does not listen"
# A handler's duration series appear with its first request.
for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$http/health" && break; sleep 0.1; done

val() { awk -v k="$2" '$1 == k { print $2; found = 1 } END { if (!found) print "none" }' "$1"; }
expect_val() {  # expect_val FILE SERIES WANT
  local got
  got=$(val "$1" "$2")
  [ "$got" = "$3" ] || fail "$(basename "$1"): $2 is $got, want $3"
}
expect_delta() {  # expect_delta SERIES WANT: from before.txt to after.txt
  local b a d
  b=$(val "$work/before.txt" "$1")
  a=$(val "$work/after.txt" "$1")
  [ "$b" = none ] && fail "before.txt: no series $1"
  [ "$a" = none ] && fail "after.txt: no series $1"
  d=$(awk -v a="$a" -v b="$b" 'BEGIN { print a - b }')
  [ "$d" = "$2" ] || fail "$1 went from $b to $a, want +$2"
}
scrape() { "${CLIENT[@]}" scrape "http://127.0.0.1:$m/metrics" >"$work/$1.txt" || fail "scrape $1"; }

scrape before
# UDP: a burst past the rate (every limited reply slips, none is dropped), then the reply too
# large for a datagram.
burst=$("${OPS[@]}" udpburst "$dns" belvix.qova A 60) || fail "udp burst: $burst"
replies=${burst#replies=}
replies=${replies%% *}
slips=${burst##*tc=}
[ "$replies" = 60 ] || fail "udp burst: $burst (with RRL_SLIP=1 every reply comes)"
[ "$slips" -ge 10 ] || fail "udp burst: only $slips slipped of 60 at 20 a second"
got=$(dig @127.0.0.1 -p "$dns" +ignore +noedns +time=2 +tries=1 bigx.qova TXT | grep -c 'flags: qr aa tc')
[ "$got" = 1 ] || fail "bigx over UDP: not truncated"
# TCP: NODATA (MX), AAAA, the large reply whole, and one over IPv6 where the host has it.
dig @127.0.0.1 -p "$dns" +tcp +time=2 +tries=1 belvix.qova MX | grep -q 'status: NOERROR' || fail "MX over TCP"
dig @127.0.0.1 -p "$dns" +tcp +time=2 +tries=1 +short belvix.qova AAAA | grep -q 2001:db8::20 || fail "AAAA over TCP"
dig @127.0.0.1 -p "$dns" +tcp +time=2 +tries=1 bigx.qova TXT | grep -q 'MSG SIZE  rcvd: 65510' || fail "bigx over TCP"
v6=0
if python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1",0))' 2>/dev/null; then
  dig @::1 -p "$dns" +tcp +time=2 +tries=1 +short belvix.qova A | grep -q 192.0.2.20 || fail "A over TCP on ::1"
  v6=1
fi
for _ in 1 2 3; do curl -s -o /dev/null "http://127.0.0.1:$http/health" || fail "GET /health"; done
scrape after

expect_delta 'ozn_dns_queries_by_type_total{transport="udp",type="A"}' 60
expect_delta 'ozn_dns_queries_by_type_total{transport="udp",type="TXT"}' 1
expect_delta 'ozn_dns_queries_by_type_total{transport="udp",type="AAAA"}' 0
expect_delta 'ozn_dns_queries_by_type_total{transport="tcp",type="other"}' 1
expect_delta 'ozn_dns_queries_by_type_total{transport="tcp",type="AAAA"}' 1
expect_delta 'ozn_dns_queries_by_type_total{transport="tcp",type="TXT"}' 1
expect_delta 'ozn_dns_queries_by_type_total{transport="tcp",type="A"}' "$v6"
expect_delta 'ozn_dns_queries_by_family_total{family="ipv4",transport="udp"}' 61
expect_delta 'ozn_dns_queries_by_family_total{family="ipv6",transport="udp"}' 0
expect_delta 'ozn_dns_queries_by_family_total{family="ipv4",transport="tcp"}' 3
expect_delta 'ozn_dns_queries_by_family_total{family="ipv6",transport="tcp"}' "$v6"
expect_delta 'ozn_dns_nodata_responses_total{transport="tcp"}' 1
expect_delta 'ozn_dns_nodata_responses_total{transport="udp"}' 0
expect_delta 'ozn_dns_truncated_total{reason="too_large"}' 1
expect_delta 'ozn_dns_truncated_total{reason="rrl_slip"}' "$slips"
expect_delta 'ozn_dns_dropped_total{reason="rate_limited"}' 0
expect_delta 'ozn_dns_response_size_bytes_count{transport="udp"}' 61
expect_delta 'ozn_dns_response_size_bytes_count{transport="tcp"}' $((3 + v6))
expect_delta 'ozn_dns_response_size_bytes_bucket{transport="tcp",le="16384"}' $((2 + v6))
expect_delta 'ozn_dns_response_size_bytes_bucket{transport="tcp",le="65535"}' $((3 + v6))
expect_delta 'ozn_dns_response_size_bytes_bucket{transport="udp",le="+Inf"}' 61
expect_delta 'ozn_http_request_duration_seconds_count{handler="health"}' 3
expect_val "$work/after.txt" 'ozn_dns_listener_up{transport="udp"}' 1
expect_val "$work/after.txt" 'ozn_dns_listener_up{transport="tcp"}' 1
expect_val "$work/after.txt" ozn_http_listener_up 1
# Peer calls: the chain once per pass, the node once for the root and once per name.
passes=$(val "$work/after.txt" ozn_sync_passes_total)
names=$(sed -n 's/.*Syncing \([0-9]*\) names.*/\1/p' "$work/ozn.log" | head -1)
expect_val "$work/after.txt" 'ozn_sync_peer_call_duration_seconds_count{peer="chain"}' "$passes"
expect_val "$work/after.txt" 'ozn_sync_peer_call_duration_seconds_count{peer="hsd"}' $((passes * (1 + names)))
expect_val "$work/after.txt" 'ozn_sync_pass_duration_seconds_bucket{le="1800"}' "$passes"
[ "$(val "$work/after.txt" 'ozn_sync_pass_duration_seconds_bucket{le="0.001"}')" != none ] ||
  fail "no 1 ms pass bucket"
out=$(promtool check metrics <"$work/after.txt" 2>&1) || fail "promtool check metrics: $out"
[ -z "$out" ] || fail "promtool check metrics reports: $out"
echo "ok: types, families, NODATA, sizes, truncations ($slips slips), durations, listener state"
