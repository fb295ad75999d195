#!/usr/bin/env bash
# DNS answering without sockets: decode, answer and encode of one query on a cache of 1,000
# names (and, for the scaling cases, 100,000 and 1,000,000), with heap allocations per query, and
# the heap bytes per cached name. Appends Markdown rows to $BENCH_OUT.
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"

BENCH_BUILD="${BENCH_BUILD:-$ROOT/build/bench}"
BENCH_OUT="${BENCH_OUT:-/dev/stdout}"
MIN_TIME="${DNS_BENCH_MIN_TIME:-0.5}"

if [ ! -x "$BENCH_BUILD/bench/dns_answer_bench" ] || [ ! -x "$BENCH_BUILD/bench/dns_memory_bench" ]; then
  build "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOZN_BENCH=ON
fi
[ -x "$BENCH_BUILD/bench/dns_answer_bench" ] || { say "dns bench: no benchmark binary"; exit 1; }

{
  echo
  echo "### DNS, one query without sockets (1,000 names unless the case names 100k or 1M; header checks, decode, answer, encode)"
  echo
  echo "| case | ns per query | heap allocations per query | reply bytes |"
  echo "|---|---|---|---|"
  # CSV columns: name, iterations, real_time, cpu_time, time_unit, bytes_per_second,
  # items_per_second, label, error_occurred, error_message, then the counters in name order.
  "$BENCH_BUILD/bench/dns_answer_bench" --benchmark_min_time="$MIN_TIME" \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_/ {gsub(/"/, "", $1); printf "| %s | %.0f | %s | %s |\n", $1, $3, $11, $12}'
  echo
  echo "### DNS name cache, heap bytes per name (100,000 names: one A, one AAAA, one 20-byte TXT)"
  echo
  echo "| bytes per name |"
  echo "|---|"
  "$BENCH_BUILD/bench/dns_memory_bench" | awk '/^bytes_per_name/ {printf "| %s |\n", $2}'
} >>"$BENCH_OUT"
