#!/usr/bin/env bash
# Many idle DNS TCP connections (2,000 by default, as far as the descriptor limit allows): the
# server closes every one of them by its 2-second first-message limit and goes on serving.
. "$(dirname "$0")/exhaust_lib.sh"
count="${IDLE_CONNECTIONS:-2000}"
hard="$(ulimit -Hn)"
if [ "$hard" != unlimited ] && [ "$hard" -lt $((count + 300)) ]; then
  count=$((hard - 300))
  [ "$count" -ge 200 ] || { echo "SKIP: descriptor limit $hard too low"; exit 77; }
fi
ulimit -n $((count + 300)) 2>/dev/null || ulimit -n "$hard"
start_ozn $((count + 300))
# The bound leaves room for a slow (sanitized) build; the server's own limit is 2 s.
python3 "$CLIENT" idle-tcp "$dns_port" "$http_port" "$count" 30 || fail "idle tcp"
check_alive
echo "exhaust idle tcp: ok"
