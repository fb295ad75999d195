#!/usr/bin/env bash
# The built binary's metrics listener: off by default (no line, no listener); a port number out of
# range stops it at start; a port it cannot use warns and serving goes on; scraped during the first pass (it starts before that pass) and after
# it; every DNS and HTTP counter moved exactly by known traffic, by transport, rcode, drop and
# close reason, handler and status; 404 off GET /metrics; promtool check metrics finds nothing.
#   metrics_binary_test.sh OZN
. "$(dirname "$0")/lib.sh"
OZN="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
CLIENT=(python3 "$HERE/metrics_client.py")
for tool in promtool curl ss python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
# start_ozn NAME [VAR=VALUE...]: both peers on closed ports unless given; sets pid.
start_ozn() {
  local name="$1"
  shift
  env -i PATH="$PATH" HOME="$work" CHECK_INTERVAL=600 \
    DAEMON_URL="http://127.0.0.1:$closed" HSD_URL="http://127.0.0.1:$closed" "$@" \
    "$OZN" >"$work/$name.log" 2>&1 &
  pid=$!
  pids+=("$pid")
}
val() { awk -v k="$2" '$1 == k { print $2; found = 1 } END { if (!found) print "none" }' "$1"; }
expect_val() {  # expect_val FILE SERIES WANT
  local got
  got=$(val "$1" "$2")
  [ "$got" = "$3" ] || fail "$(basename "$1"): $2 is $got, want $3"
}
# expect_delta SERIES WANT: the series went up by WANT from before.txt to after.txt.
expect_delta() {
  local b a d
  b=$(val "$work/before.txt" "$1")
  a=$(val "$work/after.txt" "$1")
  [ "$b" = none ] && b=0
  [ "$a" = none ] && fail "after.txt: no series $1"
  d=$(awk -v a="$a" -v b="$b" 'BEGIN { print a - b }')
  [ "$d" = "$2" ] || fail "$1 went from $b to $a, want +$2"
}
check_metrics() {  # check_metrics FILE: promtool has nothing to say about it
  local out
  out=$(promtool check metrics <"$1" 2>&1) || fail "promtool check metrics on $(basename "$1"): $out"
  [ -z "$out" ] || fail "promtool check metrics on $(basename "$1") reports: $out"
}
closed="$(free_port)"

# --- Unset: no metrics line, and the process listens on the DNS and HTTP TCP ports alone.
off_http="$(free_port)"
start_ozn off DNS_PORT="$(free_port)" HTTP_PORT="$off_http"
off_pid=$pid
wait_for "$work/off.log" 'DNS server listening on .* \(TCP\)' 20 || fail "off: no DNS TCP line"
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$off_http/" && break; sleep 0.1; done
grep -q Metrics "$work/off.log" && fail "off: a metrics line"
n=$(ss -Htlnp | grep -c "pid=$off_pid,")
[ "$n" = 2 ] || fail "off: $n listening TCP sockets, want 2 (DNS, HTTP): $(ss -Htlnp | grep "pid=$off_pid,")"

# --- A port that is no port number: one line at start, status 2, nothing started.
for bad in abc 70000 0; do
  out=$(env -i PATH="$PATH" HOME="$work" METRICS_PORT="$bad" timeout 10 "$OZN" 2>&1)
  rc=$?
  [ "$rc" = 2 ] || fail "METRICS_PORT=$bad: exit $rc, want 2"
  [ "$out" = "ozn: METRICS_PORT must be a port number from 1 to 65535, got \"$bad\"" ] ||
    fail "METRICS_PORT=$bad: got [$out]"
done

# --- A port that cannot be used: one warning line, and the rest serves as usual.
for bad in $off_http; do
  http="$(free_port)"
  start_ozn "bad-$bad" DNS_PORT="$(free_port)" HTTP_PORT="$http" METRICS_PORT="$bad"
  wait_for "$work/bad-$bad.log" '^HTTP API listening' 20 || fail "METRICS_PORT=$bad: no HTTP line"
  for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$http/" && break; sleep 0.1; done
  line=$(grep -i metrics "$work/bad-$bad.log")
  case "$line" in
    "WARNING: metrics server failed to start: "*"$bad"*) ;;
    *) fail "METRICS_PORT=$bad: got [$line]" ;;
  esac
  [ "$(grep -ci metrics "$work/bad-$bad.log")" = 1 ] || fail "METRICS_PORT=$bad: more than one line"
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http/health")
  [ "$code" = 503 ] || fail "METRICS_PORT=$bad: /health answers $code"
done
kill "$off_pid"

# --- Set, with peers that answer a second late: the listener is up before the first pass.
peer="$(free_port)"
"${CLIENT[@]}" slowpeer "$peer" 1.0 >"$work/peer.log" 2>&1 &
pids+=($!)
wait_for "$work/peer.log" listening 20 || fail "slow peer did not start"
m="$(free_port)"
dns="$(free_port)"
http="$(free_port)"
start_ozn on DNS_PORT="$dns" HTTP_PORT="$http" METRICS_PORT="$m" CHECK_INTERVAL=1 \
  DAEMON_URL="http://127.0.0.1:$peer" HSD_URL="http://127.0.0.1:$peer/"
wait_for "$work/on.log" "^Metrics listening on :$m\$" 20 || fail "no metrics listening line"
[ "$(sed -n 8p "$work/on.log")" = "Metrics listening on :$m" ] ||
  fail "the metrics line is not the first after the banner"
"${CLIENT[@]}" scrape "http://127.0.0.1:$m/metrics" >"$work/during.txt" || fail "scrape during the pass"
grep -q 'Cache:' "$work/on.log" && fail "the first pass ended before the scrape (too fast a peer?)"
expect_val "$work/during.txt" ozn_sync_passes_total 0
expect_val "$work/during.txt" ozn_sync_last_pass_end_timestamp_seconds 0
expect_val "$work/during.txt" ozn_cache_names 0
expect_val "$work/during.txt" 'ozn_dns_queries_total{transport="udp"}' 0
[ "$(val "$work/during.txt" process_start_time_seconds)" != none ] || fail "no process figures"
check_metrics "$work/during.txt"

wait_for "$work/on.log" 'Cache: 2 names loaded' 30 || fail "the first pass did not end"
wait_for "$work/on.log" "^HTTP API listening on :$http\$" 10 || fail "no HTTP line"
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$http/nothing" && break; sleep 0.1; done
"${CLIENT[@]}" scrape "http://127.0.0.1:$m/metrics" >"$work/pass.txt" || fail "scrape after the pass"
expect_val "$work/pass.txt" ozn_sync_tree_root_ok 1
expect_val "$work/pass.txt" ozn_cache_names 2
expect_val "$work/pass.txt" 'ozn_sync_peer_failures_total{peer="hsd"}' 0
expect_val "$work/pass.txt" 'ozn_sync_peer_failures_total{peer="chain"}' 0
awk -v p="$(val "$work/pass.txt" ozn_sync_passes_total)" \
  -v c="$(val "$work/pass.txt" ozn_sync_pass_duration_seconds_count)" \
  -v s="$(val "$work/pass.txt" ozn_sync_pass_duration_seconds_sum)" \
  -v e="$(val "$work/pass.txt" ozn_sync_last_pass_end_timestamp_seconds)" \
  -v t="$(val "$work/pass.txt" process_start_time_seconds)" \
  'BEGIN { exit !(p >= 1 && c == p && s / c >= 3.5 && e > t) }' ||
  fail "pass figures: $(grep '^ozn_sync_pass' "$work/pass.txt" | tr '\n' ' ')"

# --- Known traffic, counted exactly.
"${CLIENT[@]}" scrape "http://127.0.0.1:$m/metrics" >"$work/before.txt" || fail "scrape before"
traffic() {  # traffic WANT ARGS...: the client's report must be WANT
  local want="$1" got
  shift
  got=$("${CLIENT[@]}" "$@" 2>&1) || fail "client $*: $got"
  [ "$got" = "$want" ] || fail "client $*: got [$got], want [$want]"
}
traffic NOERROR=40 udp "$dns" slowa.qova A 40
traffic NXDOMAIN=25 udp "$dns" nothere.qova A 25
traffic REFUSED=30 udp "$dns" example.com A 30
traffic NOERROR=130 tcp "$dns" slowb.qova A 130 128
traffic "no reply, as due" junk "$dns" short 10
traffic "no reply, as due" junk "$dns" response 5
"${CLIENT[@]}" tcpidle "$dns" slowa.qova >"$work/idle.log" 2>&1 &
idle=$!
wait_for "$work/idle.log" '^open' 10 || fail "idle connection: no reply"
"${CLIENT[@]}" scrape "http://127.0.0.1:$m/metrics" >"$work/open.txt" || fail "scrape while open"
expect_val "$work/open.txt" ozn_dns_tcp_connections 1
for path in /health /health /health /health /health /health /resolve?name=nope /resolve?name=nope \
  /resolve?name=nope /resolve?name=nope /names /names /names /a/../names /a/../names /; do
  curl -s --path-as-is -o /dev/null "http://127.0.0.1:$http$path" || fail "GET $path"
done
for how in "-X GET /" "-X GET /metricsx" "-X POST /metrics"; do
  # shellcheck disable=SC2086
  code=$(curl -s -o /dev/null -w '%{http_code}' ${how% *} "http://127.0.0.1:$m${how##* }")
  [ "$code" = 404 ] || fail "metrics listener: $how answers $code, want 404"
done
code=$(curl -s -o /dev/null -w '%{http_code}' -I "http://127.0.0.1:$m/metrics")
[ "$code" = 200 ] || fail "metrics listener: HEAD /metrics answers $code"
wait "$idle" || fail "idle connection: $(cat "$work/idle.log")"
"${CLIENT[@]}" scrape "http://127.0.0.1:$m/metrics" >"$work/after.txt" || fail "scrape after"

expect_delta 'ozn_dns_queries_total{transport="udp"}' 110
expect_delta 'ozn_dns_queries_total{transport="tcp"}' 131
expect_delta 'ozn_dns_responses_total{rcode="NOERROR",transport="udp"}' 40
expect_delta 'ozn_dns_responses_total{rcode="NXDOMAIN",transport="udp"}' 25
expect_delta 'ozn_dns_responses_total{rcode="REFUSED",transport="udp"}' 30
expect_delta 'ozn_dns_responses_total{rcode="FORMERR",transport="udp"}' 0
expect_delta 'ozn_dns_responses_total{rcode="NOERROR",transport="tcp"}' 131
expect_delta 'ozn_dns_responses_total{rcode="NXDOMAIN",transport="tcp"}' 0
expect_delta 'ozn_dns_dropped_total{reason="too_short"}' 10
expect_delta 'ozn_dns_dropped_total{reason="response"}' 5
expect_delta 'ozn_dns_dropped_total{reason="unencodable"}' 0
expect_delta 'ozn_dns_dropped_total{reason="rate_limited"}' 0
expect_delta 'ozn_dns_tcp_closed_total{reason="message_limit"}' 1
expect_delta 'ozn_dns_tcp_closed_total{reason="peer_closed"}' 1
expect_delta 'ozn_dns_tcp_closed_total{reason="idle_timeout"}' 1
expect_val "$work/after.txt" ozn_dns_tcp_connections 0
expect_delta 'ozn_http_requests_total{code="200",handler="health"}' 6
expect_delta 'ozn_http_requests_total{code="404",handler="resolve"}' 4
expect_delta 'ozn_http_requests_total{code="200",handler="names"}' 3
expect_delta 'ozn_http_requests_total{code="301",handler="redirect"}' 2
expect_delta 'ozn_http_requests_total{code="200",handler="index"}' 1
expect_delta 'ozn_http_requests_total{code="404",handler="metrics"}' 3
# The scrape before, the one while open and the HEAD; this one counts after it is written.
expect_delta 'ozn_http_requests_total{code="200",handler="metrics"}' 3
check_metrics "$work/after.txt"

# Every local address: IPv6 loopback too, where the host has it.
if python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1",0))' 2>/dev/null; then
  code=$(curl -s -g -o /dev/null -w '%{http_code}' "http://[::1]:$m/metrics")
  [ "$code" = 200 ] || fail "metrics over IPv6: $code"
fi
echo "ok: metrics off by default, bad ports warn, scraped during and after a pass, every count exact"
