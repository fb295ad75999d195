#!/usr/bin/env bash
# scripts/run as a newcomer uses it: no peers given, so it starts the demo peer; the example
# commands it prints must answer, and stopping it must stop the demo peer too.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
pgid=""
cleanup() {
  [ -n "$pgid" ] && kill -TERM -- "-$pgid" 2>/dev/null
  sleep 0.5
  [ -n "$pgid" ] && kill -KILL -- "-$pgid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; sed 's/^/  | /' "$work/out"; exit 1; }

env -u DAEMON_URL -u HSD_URL setsid "$ROOT/scripts/run" >"$work/out" 2>&1 </dev/null &
pgid=$!
for _ in $(seq 1 1800); do  # the first run builds a Release tree
  grep -q '^HTTP API listening' "$work/out" && break
  kill -0 "$pgid" 2>/dev/null || fail "scripts/run ended early"
  sleep 0.2
done
grep -q '^HTTP API listening' "$work/out" || fail "no listening line"
grep -q '^No DAEMON_URL or HSD_URL given' "$work/out" || fail "no demo-peer line"
grep -q 'Cache: [1-9][0-9]* names loaded' "$work/out" || fail "the demo names did not load"

mapfile -t examples < <(sed -n 's/^  \(dig .*\|kdig .*\|curl .*\)$/\1/p' "$work/out")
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
pgid=""
echo "scripts/run: ok"
