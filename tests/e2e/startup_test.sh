#!/usr/bin/env bash
# The built binary: exact banner bytes, empty settings taking their defaults, a masked password,
# and the rejection of a bad or overlong CHECK_INTERVAL.
. "$(dirname "$0")/lib.sh"
OZN="$1"
log="$work/ozn.log"

closed1="$(free_port)"
closed2="$(free_port)"
http_port="$(free_port)"

# DNS_PORT empty counts as unset; the default 5354 may be taken on this machine, so the DNS side
# is allowed to warn: only the banner is checked here.
env -i PATH="$PATH" HOME="$work" DNS_PORT= OZN_MODE=full HTTP_PORT="$http_port" \
  DAEMON_URL="http://127.0.0.1:$closed1" HSD_URL="http://x:s3cret@127.0.0.1:$closed2" \
  HSD_API_KEY=topsecret CHECK_INTERVAL=600 "$OZN" >"$log" 2>&1 &
pid=$!
pids+=("$pid")
wait_for "$log" '^HTTP API listening on :' 20 "$pid" || fail "no HTTP listening line"

printf '%s\n' \
  "Vorlane Name Server (OZN)" \
  "  Mode:      full" \
  "  Chain:     http://127.0.0.1:$closed1" \
  "  HSD:       http://x:***@127.0.0.1:$closed2" \
  "  HTTP port: $http_port" \
  "  DNS port:  5354" \
  "" >"$work/want"
head -n 7 "$log" >"$work/got"
cmp -s "$work/want" "$work/got" || { diff "$work/want" "$work/got"; fail "banner differs"; }
grep -q 's3cret\|topsecret' "$log" && fail "a secret was printed"
grep -q "^HTTP API listening on :$http_port\$" "$log" || fail "listening line"
stop_pid "$pid"

# Beyond one year is refused too (a process that started instead is cut off by timeout).
for bad in 0 -3 abc 1.5 31536001 9223372036 10000000000; do
  out="$(env -i PATH="$PATH" HTTP_PORT="$http_port" CHECK_INTERVAL="$bad" timeout 10 "$OZN" 2>&1)"
  rc=$?
  [ "$rc" -eq 2 ] || fail "CHECK_INTERVAL=$bad: exit $rc, want 2"
  [ "$out" = "ozn: CHECK_INTERVAL must be a positive whole number of seconds, got \"$bad\"" ] ||
    fail "CHECK_INTERVAL=$bad: got '$out'"
done
echo "startup: ok"
