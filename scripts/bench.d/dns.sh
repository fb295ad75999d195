#!/usr/bin/env bash
# DNS answering without sockets: decode, answer and encode of one query on a cache of 1,000
# names (and, for the scaling cases, 100,000 and 1,000,000), with heap allocations per query; the
# heap and resident bytes per cached name (glibc, and jemalloc when its library is installed);
# a replacement pass over names sharing one address against one over distinct addresses; the
# rate-limiting decision that each UDP reply pays with RRL_RATE set; and the cost of making and
# checking one DNS cookie.
# Appends Markdown rows to $BENCH_OUT.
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
  echo
  echo "### DNS name cache, resident memory above the empty process (same records; after the first pass and after a pass replacing every record, each followed by malloc_trim as the sync pass does)"
  echo
  echo "| allocator | names | RSS MiB | B/name | after replacing all, MiB | target |"
  echo "|---|---|---|---|---|---|"
  JEMALLOC=$(find /usr/lib -name libjemalloc.so.2 2>/dev/null | head -1 || true)
  for alloc in glibc ${JEMALLOC:+jemalloc}; do
    for n in 100000 1000000; do
      pre=()
      [ "$alloc" = jemalloc ] && pre=(env LD_PRELOAD="$JEMALLOC")
      "${pre[@]}" "$BENCH_BUILD/bench/dns_memory_bench" rss "$n" |
        awk -v a="$alloc" '/^rss_names/ {
          n = $2; r = $4; s = $6; per = r / n
          tgt = (n == 100000) ? sprintf("≤ 200 B/name%s", per <= 200 ? " (met)" : " (missed)") \
                              : sprintf("≤ 300 MiB total%s", "")
          printf "| %s | %d | %.1f | %.0f | %.1f | %s |\n", a, n, r / 1048576, per, s / 1048576, tgt }'
    done
  done
  echo
  echo "### DNS name cache, a replacement pass over names that share one A address (best of 3; seconds of the second pass, which replaces every record)"
  echo
  echo "| names | one address, s | one address each, s | ratio | target |"
  echo "|---|---|---|---|---|"
  for n in 20000 200000; do
    best() {
      for _ in 1 2 3; do "$BENCH_BUILD/bench/dns_memory_bench" pass "$n" "$1"; done |
        awk '/^pass_names/ { if (b == "" || $8 < b) b = $8 } END { print b }'
    }
    same=$(best same)
    distinct=$(best distinct)
    awk -v n="$n" -v s="$same" -v d="$distinct" 'BEGIN {
      r = (d > 0) ? s / d : 0
      printf "| %d | %.4f | %.4f | %.2f× | ≤ 1.5×%s |\n", n, s, d, r, r <= 1.5 ? " (met)" : " (missed)" }'
  done
  if [ -x "$BENCH_BUILD/bench/rrl_bench" ]; then
    echo
    echo "### DNS rate limiting, one decision per UDP reply (threads share one table)"
    echo
    echo "| case | ns per decision | share sent |"
    echo "|---|---|---|"
    "$BENCH_BUILD/bench/rrl_bench" --benchmark_min_time="$MIN_TIME" --benchmark_format=csv \
      2>/dev/null | awk -F, '/^"BM_/ {gsub(/"/, "", $1); printf "| %s | %.1f | %.3f |\n", $1, $3, $11}'
  fi
  if [ -x "$BENCH_BUILD/bench/cookie_bench" ]; then
    echo
    echo "### DNS cookies, one server cookie made or checked, and the SipHash-2-4 inside (own; OpenSSL EVP_MAC for comparison)"
    echo
    echo "| case | ns per call |"
    echo "|---|---|"
    "$BENCH_BUILD/bench/cookie_bench" --benchmark_min_time="$MIN_TIME" --benchmark_format=csv \
      2>/dev/null | awk -F, '/^"BM_/ {gsub(/"/, "", $1); printf "| %s | %.1f |\n", $1, $3}'
  fi
} >>"$BENCH_OUT"
