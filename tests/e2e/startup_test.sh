#!/usr/bin/env bash
# The built binary: exact banner bytes, empty settings taking their defaults, a masked password,
# and the rejection of a bad or overlong CHECK_INTERVAL.
set -uo pipefail
OZN="$1"
work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/out" ] && sed 's/^/  | /' "$work/out"; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
closed1="$(free_port)"
closed2="$(free_port)"
http_port="$(free_port)"

# DNS_PORT empty counts as unset; the default 5354 may be taken on this machine, so the DNS side
# is allowed to warn: only the banner is checked here.
env -i PATH="$PATH" HOME="$work" DNS_PORT= OZN_MODE=full HTTP_PORT="$http_port" \
  DAEMON_URL="http://127.0.0.1:$closed1" HSD_URL="http://x:s3cret@127.0.0.1:$closed2" \
  HSD_API_KEY=topsecret CHECK_INTERVAL=600 "$OZN" >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  grep -q '^HTTP API listening on :' "$work/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^HTTP API listening on :' "$work/out" || fail "no HTTP listening line"

printf '%s\n' \
  "Vorlane Name Server (OZN)" \
  "  Mode:      full" \
  "  Chain:     http://127.0.0.1:$closed1" \
  "  HSD:       http://x:***@127.0.0.1:$closed2" \
  "  HTTP port: $http_port" \
  "  DNS port:  5354" \
  "" >"$work/want"
head -n 7 "$work/out" >"$work/got"
cmp -s "$work/want" "$work/got" || { diff "$work/want" "$work/got"; fail "banner differs"; }
grep -q 's3cret\|topsecret' "$work/out" && fail "a secret was printed"
grep -q "^HTTP API listening on :$http_port\$" "$work/out" || fail "listening line"
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
pid=""

# Beyond one year is refused too (a process that started instead is cut off by timeout).
for bad in 0 -3 abc 1.5 31536001 9223372036 10000000000; do
  out="$(env -i PATH="$PATH" HTTP_PORT="$http_port" CHECK_INTERVAL="$bad" timeout 10 "$OZN" 2>&1)"
  rc=$?
  [ "$rc" -eq 2 ] || fail "CHECK_INTERVAL=$bad: exit $rc, want 2"
  [ "$out" = "ozn: CHECK_INTERVAL must be a positive whole number of seconds, got \"$bad\"" ] ||
    fail "CHECK_INTERVAL=$bad: got '$out'"
done
echo "startup: ok"
