#!/usr/bin/env bash
# DNS answering without sockets: decode, answer and encode of one query on a cache of 1,000
# names, with heap allocations per query. Appends Markdown rows to $BENCH_OUT.
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"

BENCH_BUILD="${BENCH_BUILD:-$ROOT/build/bench}"
BENCH_OUT="${BENCH_OUT:-/dev/stdout}"
MIN_TIME="${DNS_BENCH_MIN_TIME:-0.5}"

if [ ! -x "$BENCH_BUILD/bench/dns_answer_bench" ]; then
  build "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOZN_BENCH=ON
fi
[ -x "$BENCH_BUILD/bench/dns_answer_bench" ] || { say "dns bench: no benchmark binary"; exit 1; }

{
  echo
  echo "### DNS, one query without sockets (1,000 names; header checks, decode, answer, encode)"
  echo
  echo "| case | ns per query | heap allocations per query | reply bytes |"
  echo "|---|---|---|---|"
  # CSV columns: name, iterations, real_time, cpu_time, time_unit, bytes_per_second,
  # items_per_second, label, error_occurred, error_message, then the counters in name order.
  "$BENCH_BUILD/bench/dns_answer_bench" --benchmark_min_time="$MIN_TIME" \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_/ {gsub(/"/, "", $1); printf "| %s | %.0f | %s | %s |\n", $1, $3, $11, $12}'
} >>"$BENCH_OUT"
