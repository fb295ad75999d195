#!/usr/bin/env bash
# The built binary whose standard output is a pipe that its reader closes after the first line:
# the lines of later passes go nowhere, and DNS and HTTP keep answering.
set -uo pipefail
OZN="$1"
CLIENT="$(cd "$(dirname "$0")/../support" && pwd)/dns_e2e_client.py"
command -v python3 >/dev/null || { echo "skip: python3 missing"; exit 77; }
command -v curl >/dev/null || { echo "skip: curl missing"; exit 77; }
work="$(mktemp -d)"
pid=""
reader=""
cleanup() {
  [ -n "$reader" ] && kill "$reader" 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; sed 's/^/  stderr: /' "$work/err" 2>/dev/null; exit 1; }

# Free loopback ports: two to listen on, two where nothing listens (the peers).
read -r http_port dns_port daemon_port hsd_port < <(python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
)

mkfifo "$work/out"
head -n 1 <"$work/out" >"$work/first" &
reader=$!
# A pass every second: each one prints its lines into the pipe that has no reader any more.
env -i PATH="$PATH" HOME="$work" HTTP_PORT="$http_port" DNS_PORT="$dns_port" CHECK_INTERVAL=1 \
  DAEMON_URL="http://127.0.0.1:$daemon_port" HSD_URL="http://127.0.0.1:$hsd_port" \
  "$OZN" >"$work/out" 2>"$work/err" &
pid=$!
wait "$reader"
reader=""
[ "$(cat "$work/first")" = "Vorlane Name Server (OZN)" ] || fail "first line: $(cat "$work/first")"

base="http://127.0.0.1:$http_port"
for _ in $(seq 1 300); do
  curl -s -o /dev/null "$base/" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done

# Three more passes, each writing to the closed pipe.
sleep 3
kill -0 "$pid" 2>/dev/null || { wait "$pid"; fail "ozn ended (status $?) once its output was closed"; }
code="$(curl -s -o /dev/null -w '%{http_code}' "$base/health")"
[ "$code" = "503" ] || fail "HTTP /health: got [$code], want 503"
out="$(python3 "$CLIENT" source "$dns_port" 127.0.0.1)" || fail "DNS: $out"
echo "stdout closed: ok"
