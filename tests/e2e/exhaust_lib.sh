# Shared by the exhaust_*_test.sh scripts: start the built binary with both peers down on free
# loopback ports under a descriptor limit, and check that it still serves.
# shellcheck shell=bash
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
OZN="$1"
CLIENT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/exhaust_client.py"
command -v python3 >/dev/null || { echo "SKIP: python3 missing"; exit 77; }

# start_ozn FD_LIMIT: runs the binary under that descriptor limit; sets dns_port, http_port.
start_ozn() {
  dns_port="$(free_port)"
  http_port="$(free_port)"
  (
    ulimit -n "$1" || exit 77
    exec env -i PATH="$PATH" HOME="$work" DNS_PORT="$dns_port" HTTP_PORT="$http_port" \
      DAEMON_URL="http://127.0.0.1:$(free_port)" HSD_URL="http://127.0.0.1:$(free_port)" \
      CHECK_INTERVAL=3600 ASAN_OPTIONS="${ASAN_OPTIONS:-}" TSAN_OPTIONS="${TSAN_OPTIONS:-}" \
      UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
      "$OZN"
  ) >"$work/ozn.log" 2>&1 &
  ozn_pid=$!
  pids+=("$ozn_pid")
  for _ in $(seq 1 200); do
    if grep -q '(TCP)$' "$work/ozn.log" 2>/dev/null && grep -q '^HTTP API listening' "$work/ozn.log"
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
    "$work/ozn.log"; then
    fail "a serving task or a sanitizer reported an error"
  fi
}
