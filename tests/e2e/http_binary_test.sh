#!/usr/bin/env bash
# The built binary with both peers down: /health is degraded over real HTTP, the other routes
# answer, and a second process on the same HTTP port ends non-zero with a line saying why.
set -e
. "$(dirname "$0")/lib.sh"
OZN="$1"

# Two ports to listen on, two where nothing listens (the peers).
http_port="$(free_port)"
dns_port="$(free_port)"
daemon_port="$(free_port)"
hsd_port="$(free_port)"

run_ozn() {  # run_ozn HTTP_PORT DNS_PORT LOG
  env -i PATH="$PATH" HOME="$work" HTTP_PORT="$1" DNS_PORT="$2" CHECK_INTERVAL=3600 \
    DAEMON_URL="http://127.0.0.1:$daemon_port" HSD_URL="http://127.0.0.1:$hsd_port" \
    "$OZN" >"$3" 2>&1 &
  pids+=("$!")
}

run_ozn "$http_port" "$dns_port" "$work/first.log"
base="http://127.0.0.1:$http_port"
for _ in $(seq 1 300); do
  curl -s -o /dev/null "$base/" && break
  sleep 0.1
done
grep -qx "HTTP API listening on :$http_port" "$work/first.log" || fail "no listening line"

out="$(curl -s -w ' %{http_code} %{content_type}' "$base/health")"
want='{"mode":"light","names":0,"status":"degraded","tree_root":""}
 503 application/json'
[ "$out" = "$want" ] || fail "health: got [$out]"

out="$(curl -s -w ' %{http_code}' "$base/names")"
want='{"count":0,"mode":"light","names":[],"root":""}
 200'
[ "$out" = "$want" ] || fail "names: got [$out]"

out="$(curl -s -w ' %{http_code} %{size_download} %{content_type}' -X POST "$base/favicon.ico")"
want="OZN light mode — /resolve?name=belvix&type=A — /names — /health
 200 70 text/plain; charset=utf-8"
[ "$out" = "$want" ] || fail "index: got [$out]"

out="$(curl -s -w ' %{http_code}' "$base/resolve?name=belvix")"
want='{"found":false,"name":"belvix.qova"}
 404'
[ "$out" = "$want" ] || fail "resolve: got [$out]"

# All local addresses: IPv6 loopback too, where the host has it.
if python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1",0))' 2>/dev/null; then
  out="$(curl -s -g -w ' %{http_code}' "http://[::1]:$http_port/health")"
  case "$out" in
    *'"status":"degraded"'*' 503') ;;
    *) fail "health over IPv6: got [$out]" ;;
  esac
fi

# The HTTP port is now taken: a second process says so and ends non-zero.
second_dns="$(free_port)"
set +e
env -i PATH="$PATH" HOME="$work" HTTP_PORT="$http_port" DNS_PORT="$second_dns" CHECK_INTERVAL=3600 \
  DAEMON_URL="http://127.0.0.1:$daemon_port" HSD_URL="http://127.0.0.1:$hsd_port" \
  timeout 60 "$OZN" >"$work/second.log" 2>&1
rc=$?
set -e
[ "$rc" -ne 0 ] || fail "second process exited 0"
[ "$rc" -ne 124 ] || fail "second process did not end"
grep -qx "HTTP API listening on :$http_port" "$work/second.log" || fail "second: no listening line"
last="$(tail -n 1 "$work/second.log")"
case "$last" in
  *"$http_port"*"in use"*) ;;
  *) fail "second: last line [$last]" ;;
esac
echo "ok: degraded health, routes, taken port ends with: $last"
