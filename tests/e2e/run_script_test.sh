#!/usr/bin/env bash
# scripts/run as a newcomer uses it: no peers given, so it starts the demo peer; the example
# commands it prints must answer, and stopping it must stop the demo peer too.
. "$(dirname "$0")/lib.sh"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
out="$work/run.log"

# In a session of its own, so that stopping its process group stops everything it started.
env -u DAEMON_URL -u HSD_URL setsid "$ROOT/scripts/run" >"$out" 2>&1 </dev/null &
pgid=$!
pids+=("-$pgid")
# The first run builds a Release tree.
wait_for "$out" '^HTTP API listening' 360 "$pgid" || {
  kill -0 "$pgid" 2>/dev/null || fail "scripts/run ended early"
  fail "no listening line"
}
grep -q '^No DAEMON_URL or HSD_URL given' "$out" || fail "no demo-peer line"
grep -q 'Cache: [1-9][0-9]* names loaded' "$out" || fail "the demo names did not load"

mapfile -t examples < <(sed -n 's/^  \(dig .*\|kdig .*\|curl .*\)$/\1/p' "$out")
[ "${#examples[@]}" -eq 3 ] || fail "want 3 example commands, got ${#examples[@]}"
for cmd in "${examples[@]}"; do
  got="$(bash -c "$cmd" 2>&1)"
  case "$cmd" in
    dig*) grep -q '192\.0\.2\.20' <<<"$got" || fail "'$cmd' answered: $got" ;;
    kdig*) grep -q 'v=ferumel' <<<"$got" || fail "'$cmd' answered: $got" ;;
    curl*) grep -q '"found":true' <<<"$got" || fail "'$cmd' answered: $got" ;;
  esac
  echo "ok: $cmd"
done

kill -TERM -- "-$pgid" 2>/dev/null
for _ in $(seq 1 50); do pgrep -g "$pgid" >/dev/null || break; sleep 0.1; done
pgrep -g "$pgid" >/dev/null && fail "processes left after stopping scripts/run"
echo "scripts/run: ok"
