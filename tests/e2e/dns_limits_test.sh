#!/usr/bin/env bash
# The built binary against hostile DNS clients, with the demo peer serving TXT names of 1.6 KB,
# 60 KB and just past each datagram limit:
#   200 pipelined queries on one connection get exactly 128 replies and an orderly close;
#   clients that never read their replies are closed by DNS_TCP_WRITE_TIMEOUT while others are
#   served; a reply too large for one datagram comes as TC=1 over UDP and whole over TCP;
#   with RRL_RATE a burst from 127.0.0.2 is limited as RRL_SLIP says while 127.1.0.1 is not, and
#   without it nothing is limited; the counters show each of these; a bad value of a limit
#   stops the start with status 2.
#   dns_limits_test.sh OZN_BINARY DEMOPEER_BINARY
ozn_pid=""
source "$(dirname "$0")/exhaust_lib.sh"
PEER="$2"

python3 "$CLIENT" peer-data "$work/names.json" >/dev/null || fail "peer data"
peer_port="$(free_port)"
"$PEER" --port "$peer_port" --data "$work/names.json" >"$work/peer.log" 2>&1 &
pids+=("$!")
wait_for "$work/peer.log" '^demo peer listening' 10 "$!" || fail "the demo peer did not start"

# serve [VAR=VALUE...]: (re)starts the binary against the peer with these settings added and
# waits until its first pass has loaded the names and every listener answers.
serve() {
  if [ -n "$ozn_pid" ]; then stop_pid "$ozn_pid"; fi
  dns_port="$(free_port)"
  http_port="$(free_port)"
  metrics_port="$(free_port)"
  env -i PATH="$PATH" HOME="$work" DNS_PORT="$dns_port" HTTP_PORT="$http_port" \
    METRICS_PORT="$metrics_port" \
    DAEMON_URL="http://127.0.0.1:$peer_port" HSD_URL="http://127.0.0.1:$peer_port/" \
    CHECK_INTERVAL=3600 ASAN_OPTIONS="${ASAN_OPTIONS:-}" TSAN_OPTIONS="${TSAN_OPTIONS:-}" \
    "$@" "$OZN" >"$work/ozn.log" 2>&1 &
  ozn_pid=$!
  pids+=("$ozn_pid")
  wait_for "$work/ozn.log" 'Cache: 5 names loaded' 30 "$ozn_pid" || fail "ozn did not load the names"
  wait_for "$work/ozn.log" '^HTTP API listening' 10 "$ozn_pid" || fail "ozn did not start serving"
  for _ in $(seq 1 100); do
    python3 "$CLIENT" probe "$dns_port" "$http_port" >/dev/null && return 0
    sleep 0.1
  done
  fail "ozn does not answer"
}

# metric SERIES: its value in a scrape of the running binary's counters, or "none".
metric() {
  python3 - "http://127.0.0.1:$metrics_port/metrics" "$1" <<'PY'
import sys, urllib.request
body = urllib.request.urlopen(sys.argv[1], timeout=5).read().decode()
print(next((l.rsplit(" ", 1)[1] for l in body.splitlines() if l.startswith(sys.argv[2] + " ")),
           "none"))
PY
}

# expect_metric SERIES VALUE
expect_metric() {
  local got
  got="$(metric "$1")"
  [ "$got" = "$2" ] || fail "$1 is $got, expected $2"
}

run() {
  local out
  out="$(python3 "$CLIENT" "$@")" || fail "$out"
  echo "$out"
}

serve DNS_TCP_WRITE_TIMEOUT=2
run tcp-pipeline "$dns_port" mid 200
run tcp-pipeline "$dns_port" wide 200
run udp-too-large "$dns_port"
# The bound leaves room for a slow (sanitized) build; the limit itself is 2 s.
run tcp-never-read "$dns_port" "$http_port" "$ozn_pid" wide 20 128 20
expect_metric 'ozn_dns_tcp_closed_total{reason="message_limit"}' 2
expect_metric 'ozn_dns_tcp_closed_total{reason="write_timeout"}' 20
run rrl "$dns_port" 0 2 200
expect_metric 'ozn_dns_dropped_total{reason="rate_limited"}' 0
check_alive

# One row per slip value; RRL_SLIP unset is 2.
for slip in 0 1 default 3; do
  if [ "$slip" = default ]; then
    serve RRL_RATE=20
    slip=2
  else
    serve RRL_RATE=20 RRL_SLIP="$slip"
  fi
  out="$(run rrl "$dns_port" 20 "$slip" 200)"
  echo "$out"
  dropped="$(echo "$out" | sed -n 's/.*127\.0\.0\.2 sent 200 -> full [0-9]*, tc [0-9]*, dropped \([0-9]*\).*/\1/p')"
  expect_metric 'ozn_dns_dropped_total{reason="rate_limited"}' "$dropped"
  check_alive
done
serve RRL_RATE=10
run reflection "$dns_port" 10 200
check_alive
stop_pid "$ozn_pid"
ozn_pid=""

for bad in RRL_RATE=-1 RRL_RATE=fast RRL_SLIP=101 DNS_TCP_WRITE_TIMEOUT=0; do
  env -i PATH="$PATH" HOME="$work" DNS_PORT="$(free_port)" HTTP_PORT="$(free_port)" \
    DAEMON_URL="http://127.0.0.1:$peer_port" HSD_URL="http://127.0.0.1:$peer_port/" \
    "$bad" timeout 30 "$OZN" >"$work/bad.out" 2>&1
  status=$?
  [ "$status" = 2 ] || fail "$bad: exit status $status, expected 2"
  if [ "$(wc -l <"$work/bad.out")" != 1 ] || ! grep -q "^ozn: ${bad%%=*} must be" "$work/bad.out"
  then
    fail "$bad: $(cat "$work/bad.out")"
  fi
done
echo "dns limits: ok"
