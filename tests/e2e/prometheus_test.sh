#!/usr/bin/env bash
# Debian's Prometheus server against the built binary: contrib's scrape job (interval shortened)
# and alert rules, two replicas (one on the demo peer, one with both peers down), known DNS and
# HTTP traffic read back exactly through the query API, and the alerts that traffic and the
# dead peers should raise. promtool checks the shipped config, the rules and the exposition.
#   prometheus_test.sh OZN DEMOPEER DATAFILE
. "$(dirname "$0")/lib.sh"
OZN="$1"
PEER="$2"
DATA="$3"
HERE="$(cd "$(dirname "$0")" && pwd)"
CONTRIB="$(cd "$HERE/../../contrib" && pwd)"
CLIENT=(python3 "$HERE/metrics_client.py")
for tool in prometheus promtool curl python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

# --- What is shipped passes promtool.
promtool check config "$CONTRIB/prometheus.yml" >"$work/check-config.log" 2>&1 ||
  fail "promtool check config contrib/prometheus.yml: $(cat "$work/check-config.log")"
promtool check rules "$CONTRIB/ozn-alerts.yml" >"$work/check-rules.log" 2>&1 ||
  fail "promtool check rules contrib/ozn-alerts.yml: $(cat "$work/check-rules.log")"
promtool test rules "$HERE/prometheus/ozn-alerts.test.yml" >"$work/test-rules.log" 2>&1 ||
  fail "promtool test rules: $(cat "$work/test-rules.log")"

# --- Two replicas: "a" on the demo peer, "b" with both peers down.
peer="$(free_port)"
"$PEER" --port "$peer" --data "$DATA" >"$work/peer.log" 2>&1 &
pids+=($!)
wait_for "$work/peer.log" listening 20 || fail "demo peer did not start"
closed="$(free_port)"
start_ozn() {  # start_ozn NAME DAEMON HSD: sets its ports dns, http and metrics
  local name="$1"
  dns="$(free_port)" http="$(free_port)" metrics="$(free_port)"
  env -i PATH="$PATH" HOME="$work" DNS_PORT="$dns" HTTP_PORT="$http" METRICS_PORT="$metrics" \
    CHECK_INTERVAL=3600 DAEMON_URL="$2" HSD_URL="$3" "$OZN" >"$work/$name.log" 2>&1 &
  pids+=($!)
  wait_for "$work/$name.log" "^Metrics listening on :$metrics\$" 20 || fail "$name: no metrics line"
  wait_for "$work/$name.log" "^HTTP API listening on :$http\$" 30 || fail "$name: no HTTP line"
  wait_for "$work/$name.log" 'DNS server listening on .* \(TCP\)' 10 || fail "$name: no DNS line"
}
start_ozn a "http://127.0.0.1:$peer" "http://127.0.0.1:$peer/"
a_dns=$dns a_http=$http a_metrics=$metrics
start_ozn b "http://127.0.0.1:$closed" "http://127.0.0.1:$closed"
b_metrics=$metrics
names_a=$(sed -n 's/.*Cache: \([0-9]*\) names loaded.*/\1/p' "$work/a.log" | head -1)
[ "${names_a:-0}" -gt 0 ] || fail "a: no names loaded"

"${CLIENT[@]}" scrape "http://127.0.0.1:$a_metrics/metrics" >"$work/a.txt" || fail "scrape a"
out=$(promtool check metrics <"$work/a.txt" 2>&1) || fail "promtool check metrics: $out"
[ -z "$out" ] || fail "promtool check metrics reports: $out"

# --- Prometheus from contrib's config: its job and its rules, scraping every second.
prom_port="$(free_port)"
mkdir -p "$work/prom"
cp "$CONTRIB/ozn-alerts.yml" "$work/prom/"
{
  printf 'global:\n  evaluation_interval: 1s\n'
  sed -e "s|scrape_interval: 15s|scrape_interval: 1s|" \
    -e "s|\\[\"127.0.0.1:9553\"\\]|[\"127.0.0.1:$a_metrics\", \"127.0.0.1:$b_metrics\"]|" \
    "$CONTRIB/prometheus.yml"
} >"$work/prom/prometheus.yml"
grep -q "127.0.0.1:$b_metrics" "$work/prom/prometheus.yml" || fail "scrape targets not set"
promtool check config "$work/prom/prometheus.yml" >/dev/null 2>&1 || fail "test config rejected"
prometheus --config.file="$work/prom/prometheus.yml" --storage.tsdb.path="$work/prom/data" \
  --web.listen-address="127.0.0.1:$prom_port" --log.level=warn >"$work/prometheus.log" 2>&1 &
prom_pid=$!
pids+=("$prom_pid")
PROM="http://127.0.0.1:$prom_port"
for _ in $(seq 1 300); do
  curl -sf -o /dev/null "$PROM/-/ready" && break
  kill -0 "$prom_pid" 2>/dev/null || fail "prometheus exited"
  sleep 0.1
done
curl -sf -o /dev/null "$PROM/-/ready" || fail "prometheus not ready in 30 s"

# prom_until EXPR WANT SECONDS: waits until the query's values (as "labels value" lines, in any
# order) are WANT.
prom_until() {
  local got="" want i
  want=$(printf '%s\n' "$2" | LC_ALL=C sort)
  for ((i = 0; i < $3 * 5; i++)); do
    got=$("${CLIENT[@]}" prom "$PROM" "$1" 2>&1) && [ "$got" = "$want" ] && return 0
    sleep 0.2
  done
  fail "query $1: got [$got], want [$want]"
}
prom_until 'count(up{job="ozn"} == 1)' '- 2' 30

# --- Known traffic to "a".
traffic() {  # traffic WANT ARGS...
  local want="$1" got
  shift
  got=$("${CLIENT[@]}" "$@" 2>&1) || fail "client $*: $got"
  [ "$got" = "$want" ] || fail "client $*: got [$got], want [$want]"
}
traffic NOERROR=60 udp "$a_dns" belvix.qova A 60
traffic NXDOMAIN=20 tcp "$a_dns" nothere.qova A 20 10
traffic REFUSED=4000 udp "$a_dns" example.com A 4000
for path in /health /health /health /health /health /health /health \
  /resolve?name=nope /resolve?name=nope /resolve?name=nope; do
  curl -s -o /dev/null "http://127.0.0.1:$a_http$path" || fail "GET $path"
done

a="instance=\"127.0.0.1:$a_metrics\""
b="instance=\"127.0.0.1:$b_metrics\""
prom_until "ozn_dns_responses_total{$a,transport=\"udp\",rcode=\"NOERROR\"}" \
  "__name__=ozn_dns_responses_total,instance=127.0.0.1:$a_metrics,job=ozn,rcode=NOERROR,transport=udp 60" 30
prom_until "sum(ozn_dns_responses_total{$a,rcode=\"REFUSED\"})" '- 4000' 10
prom_until "sum(ozn_dns_responses_total{$a,rcode=\"NXDOMAIN\",transport=\"tcp\"})" '- 20' 10
prom_until "sum by (transport) (ozn_dns_queries_total{$a})" \
  "transport=tcp 20
transport=udp 4060" 10
prom_until "sum(ozn_dns_tcp_closed_total{$a,reason=\"peer_closed\"})" '- 2' 10
prom_until "sum(ozn_http_requests_total{$a,handler=\"health\",code=\"200\"})" '- 7' 10
prom_until "sum(ozn_http_requests_total{$a,handler=\"resolve\",code=\"404\"})" '- 3' 10
prom_until "sum by (instance) (ozn_cache_names)" \
  "instance=127.0.0.1:$a_metrics $names_a
instance=127.0.0.1:$b_metrics 0" 10
prom_until "sum by (instance) (ozn_sync_tree_root_ok)" \
  "instance=127.0.0.1:$a_metrics 1
instance=127.0.0.1:$b_metrics 0" 10
prom_until "sum by (instance) (ozn_sync_passes_total)" \
  "instance=127.0.0.1:$a_metrics 1
instance=127.0.0.1:$b_metrics 1" 10
prom_until "sum by (peer) (ozn_sync_peer_failures_total{$a})" "peer=chain 0
peer=hsd 0" 10
# "b": the alias list, the tree root and each of the 18 built-in names.
prom_until "sum by (peer) (ozn_sync_peer_failures_total{$b})" "peer=chain 1
peer=hsd 19" 10
prom_until "count(ozn_build_info{version!=\"\"})" '- 2' 10
prom_until "count(process_resident_memory_bytes{job=\"ozn\"} > 0)" '- 2' 10
prom_until "count(process_open_fds{job=\"ozn\"} > 3)" '- 2' 10

# --- The rules: all seven loaded and healthy; the burst on "a" and the dead peers of "b" raise
# theirs (pending until their hold time has passed), the stall raises nothing, and so do the
# operations rules (both replicas are up and serve DNS, and b's one pass failed before the first
# scrape, so its failures do not rise).
rules=$(curl -s "$PROM/api/v1/rules" | python3 -c '
import json, sys
doc = json.load(sys.stdin)
for g in doc["data"]["groups"]:
    for r in g["rules"]:
        print(g["name"], r["name"], r["health"])')
want="ozn OznSyncStalled ok
ozn OznTreeRootMissing ok
ozn OznCacheEmpty ok
ozn OznRefusedOrFormerrBurst ok
ozn OznDown ok
ozn OznPeerFailing ok
ozn OznDNSListenerDown ok"
[ "$rules" = "$want" ] || fail "rules: got [$rules]"
alerts() {
  curl -s "$PROM/api/v1/alerts" | python3 -c '
import json, sys
doc = json.load(sys.stdin)
for a in sorted(doc["data"]["alerts"], key=lambda a: (a["labels"]["alertname"], a["labels"]["instance"])):
    print(a["labels"]["alertname"], a["labels"]["instance"], a["labels"].get("rcode", "-"))'
}
want="OznCacheEmpty 127.0.0.1:$b_metrics -
OznRefusedOrFormerrBurst 127.0.0.1:$a_metrics REFUSED
OznTreeRootMissing 127.0.0.1:$b_metrics -"
got=""
for _ in $(seq 1 100); do
  got=$(alerts)
  [ "$got" = "$want" ] && break
  sleep 0.2
done
[ "$got" = "$want" ] || fail "alerts: got [$got], want [$want]"

kill "$prom_pid"
wait "$prom_pid" 2>/dev/null
echo "ok: Prometheus scraped both replicas, read back every count, raised the three alerts due"
