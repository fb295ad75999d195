# Shared by the exhaust_*_test.sh scripts: start the built binary with both peers down on free
# loopback ports under a descriptor limit, and stop it on exit.
# shellcheck shell=bash
set -uo pipefail
OZN="$1"
CLIENT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/exhaust_client.py"
command -v python3 >/dev/null || { echo "SKIP: python3 missing"; exit 77; }
work="$(mktemp -d)"
ozn_pid=""
cleanup() {
  if [ -n "$ozn_pid" ]; then kill "$ozn_pid" 2>/dev/null && wait "$ozn_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$work/ozn.out" ] && tail -n 20 "$work/ozn.out" | sed 's/^/  ozn: /'
  exit 1
}

free_port() {
  python3 - <<'PY'
import socket
while True:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
    port = u.getsockname()[1]
    t = socket.socket()
    try:
        t.bind(("127.0.0.1", port)); print(port); break
    except OSError:
        pass
PY
}

# start_ozn FD_LIMIT: runs the binary under that descriptor limit; sets dns_port, http_port.
start_ozn() {
  dns_port="$(free_port)"
  http_port="$(free_port)"
  (
    ulimit -n "$1" || exit 77
    exec env -i PATH="$PATH" HOME="$work" DNS_PORT="$dns_port" HTTP_PORT="$http_port" \
      DAEMON_URL="http://127.0.0.1:$(free_port)" HSD_URL="http://127.0.0.1:$(free_port)" \
      CHECK_INTERVAL=3600 ASAN_OPTIONS="${ASAN_OPTIONS:-}" TSAN_OPTIONS="${TSAN_OPTIONS:-}" \
      "$OZN"
  ) >"$work/ozn.out" 2>&1 &
  ozn_pid=$!
  for _ in $(seq 1 200); do
    if grep -q '(TCP)$' "$work/ozn.out" 2>/dev/null && grep -q '^HTTP API listening' "$work/ozn.out"
    then
      python3 "$CLIENT" probe "$dns_port" "$http_port" >/dev/null && return 0
    fi
    kill -0 "$ozn_pid" 2>/dev/null || fail "ozn ended at start"
    sleep 0.05
  done
  fail "ozn did not start serving"
}

# The process is still there and no serving task gave up.
check_alive() {
  kill -0 "$ozn_pid" 2>/dev/null || fail "ozn is gone"
  if grep -Eq 'DNS (UDP|TCP) error|runtime error|ERROR: (Address|Leak|Thread)Sanitizer|WARNING: ThreadSanitizer' \
    "$work/ozn.out"; then
    fail "a serving task or a sanitizer reported an error"
  fi
}
