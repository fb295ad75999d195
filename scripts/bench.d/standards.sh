#!/usr/bin/env bash
# The standards' costs, each measured as interleaved A/B rounds so that the load of a shared
# machine falls on both sides alike:
# - instructions per query inside serveMessage, counted by callgrind: the same cases, with no
#   noise at all (a count, not a time; it leaves out memory stalls);
# - without sockets (edns_answer_bench): OPT queries with EDNS_UDP_SIZE unset, set, and set with
#   cookies; A questions in exact and folded letter case; and, given BENCH_BASELINE_BUILD (a
#   Release build tree of the previous main with OZN_BENCH=ON), exact-case A against it;
# - over UDP on loopback with dnsperf, the server on one core: the same pairs, each server
#   started once and measured in turn every round, as the server's CPU time per query at a
#   fixed offered rate (a loaded machine moves throughput far more than it moves that).
#   BENCH_STANDARDS_ROUNDS=5   rounds of each comparison; ratios are medians over the rounds
#   BENCH_SECONDS=5            length of each UDP load
#   BENCH_STANDARDS_RATE=40000 queries/s dnsperf offers
#   BENCH_BASELINE_BUILD       the previous main's build tree, for the "today's build" rows
# Appends Markdown rows to $BENCH_OUT.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/../lib/common.sh"

BENCH_BUILD="${BENCH_BUILD:-$ROOT/build/bench}"
BENCH_OUT="${BENCH_OUT:-/dev/stdout}"
ROUNDS="${BENCH_STANDARDS_ROUNDS:-5}"
export BENCH_SECONDS="${BENCH_SECONDS:-5}"
BASE="${BENCH_BASELINE_BUILD:-}"
need_packages dnsperf bind9-dnsutils python3 util-linux valgrind
if [ ! -x "$BENCH_BUILD/bench/edns_answer_bench" ] || [ ! -x "$BENCH_BUILD/cmd/ozn/ozn" ]; then
  build "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOZN_BENCH=ON
fi
OZN_BIN="$BENCH_BUILD/cmd/ozn/ozn"
PEER_BIN="$BENCH_BUILD/tools/ozn-demopeer"
. "$HERE/lib/servers.sh"
trap cleanup EXIT

# CPUs: the server on the first, the load on the next three.
mapfile -t CPUS < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
[ "${#CPUS[@]}" -ge 3 ] || die "standards bench: needs 3 CPUs, has ${#CPUS[@]}"
SERVER_CPU="${CPUS[0]}"
LOAD_A="$(IFS=,; echo "${CPUS[*]:1:3}")"

# median FILE: the median of the numbers in FILE, one a line; spread FILE: "min–max".
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { sort -g "$1" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.3f–%.3f", lo, hi }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { printf "≥ %.2f×%s", t, (r >= t) ? " (met)" : " (missed)" }'; }

# micro BIN CASE: ns per query of one benchmark case, run briefly.
micro() {
  taskset -c "$SERVER_CPU" "$1" --benchmark_filter="^$2\$" --benchmark_min_time=0.3 \
    --benchmark_format=csv 2>/dev/null | awk -F, -v c="\"$2\"" '$1 == c { print $3 }'
}

: >"$WORK/ratios"
row() { # row NAME TARGET FILE-OF-RATIOS
  local m
  m="$(median "$3")"
  printf '| %s | %.3f× | %s | %s |\n' "$1" "$m" "$(spread "$3")" "$(verdict "$m" "$2")"
}

{
  echo
  echo "### Standards, without sockets: ns per query, interleaved rounds on CPU $SERVER_CPU (1,000 names; ratio = reference's time over the case's, median of per-round ratios; the targets are for UDP queries, below, where a query also pays for its system calls)"
  echo
  echo "| comparison | ratio (median) | per-round range | target |"
  echo "|---|---|---|---|"
} >>"$BENCH_OUT"
B="$BENCH_BUILD/bench/edns_answer_bench"
for f in set cookies folded base; do : >"$WORK/micro-$f"; done
for ((r = 1; r <= ROUNDS; r++)); do
  unset_ns=$(micro "$B" BM_OptQueryEdnsUnset)
  set_ns=$(micro "$B" BM_OptQueryEdnsSet)
  cookie_ns=$(micro "$B" BM_OptQueryCookies)
  exact_ns=$(micro "$B" BM_AExactCase)
  folded_ns=$(micro "$B" BM_AFoldedCase)
  awk -v a="$unset_ns" -v b="$set_ns" 'BEGIN { print a / b }' >>"$WORK/micro-set"
  awk -v a="$unset_ns" -v b="$cookie_ns" 'BEGIN { print a / b }' >>"$WORK/micro-cookies"
  awk -v a="$exact_ns" -v b="$folded_ns" 'BEGIN { print a / b }' >>"$WORK/micro-folded"
  if [ -n "$BASE" ]; then
    today=$(micro "$BASE/bench/dns_answer_bench" BM_AHitSpread1k)
    mine=$(micro "$BENCH_BUILD/bench/dns_answer_bench" BM_AHitSpread1k)
    awk -v a="$today" -v b="$mine" 'BEGIN { print a / b }' >>"$WORK/micro-base"
  fi
  say "standards micro round $r: unset $unset_ns, set $set_ns, cookies $cookie_ns, exact $exact_ns, folded $folded_ns ns${BASE:+, A spread today $today, now $mine ns}"
done
{
  row "OPT queries, EDNS_UDP_SIZE=1232 against unset" 0.97 "$WORK/micro-set"
  row "OPT queries with a valid server cookie, cookies on, against unset" 0.95 "$WORK/micro-cookies"
  row "A, folded case against exact case" 0.95 "$WORK/micro-folded"
  [ -z "$BASE" ] || row "A, exact case (BM_AHitSpread1k) against the previous main" 0.98 "$WORK/micro-base"
} >>"$BENCH_OUT"

# irq BIN CASE: instructions per query inside serveMessage, by callgrind; queries are counted
# as calls of dns::parseHeader, which serveMessage and decodeMessage make once each.
irq() {
  local out="$WORK/callgrind.out"
  timeout 280 valgrind --tool=callgrind --callgrind-out-file="$out" \
    --toggle-collect='ozn::serveMessage*' "$1" --benchmark_filter="^$2\$" \
    --benchmark_min_time=0.05 >/dev/null 2>&1 || true
  python3 - "$out" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().split("\n")
names = {}
for l in lines:
    m = re.match(r"^c?fn=\((\d+)\) (.*)$", l)
    if m:
        names[m.group(1)] = m.group(2)
total = next((int(l.split()[1]) for l in lines if l.startswith(("summary:", "totals:"))), 0)
calls = 0
for i, l in enumerate(lines):
    m = re.match(r"^cfn=\((\d+)\)", l)
    if m and names.get(m.group(1), "").startswith("dns::parseHeader("):
        c = re.match(r"^calls=(\d+)", lines[i + 1])
        calls += int(c.group(1)) if c else 0
print("%.0f" % (2 * total / calls) if calls else "0")
PY
}
if command -v valgrind >/dev/null; then
  u=$(irq "$B" BM_OptQueryEdnsUnset)
  e=$(irq "$B" BM_OptQueryEdnsSet)
  c=$(irq "$B" BM_OptQueryCookies)
  x=$(irq "$B" BM_AExactCase)
  f=$(irq "$B" BM_AFoldedCase)
  {
    echo
    echo "### Standards, instructions per query inside serveMessage (callgrind; 1,000 names; ratio = the reference's count over the case's)"
    echo
    echo "| case | instructions | reference | ratio |"
    echo "|---|---|---|---|"
    awk -v a="$u" -v b="$e" 'BEGIN { printf "| OPT query, EDNS_UDP_SIZE=1232 | %d | %d (unset) | %.3f× |\n", b, a, a / b }'
    awk -v a="$u" -v b="$c" 'BEGIN { printf "| OPT query with a valid server cookie, cookies on | %d | %d (unset) | %.3f× |\n", b, a, a / b }'
    awk -v a="$x" -v b="$f" 'BEGIN { printf "| A, folded case | %d | %d (exact case) | %.3f× |\n", b, a, a / b }'
    if [ -n "$BASE" ]; then
      t=$(irq "$BASE/bench/dns_answer_bench" BM_AHitSpread1k)
      n=$(irq "$BENCH_BUILD/bench/dns_answer_bench" BM_AHitSpread1k)
      awk -v a="$t" -v b="$n" 'BEGIN { printf "| A, exact case (BM_AHitSpread1k) | %d | %d (previous main) | %.3f× |\n", b, a, a / b }'
    fi
  } >>"$BENCH_OUT"
fi

# --- Over UDP: every server up at once on the server CPU, measured one after another.
start_peer 1000 "$LOAD_A"
QA="$WORK/a.txt"
QF="$WORK/a-folded.txt"
"${GEN[@]}" aqueries 1000 100000 "$QA"
sed 's/^name/NAME/' "$QA" >"$QF"
declare -A PORT PID
serve() { # serve TAG BINARY VAR=VALUE...
  local tag="$1" bin="$2"
  shift 2
  OZN_BIN="$bin"
  local v
  for v in "$@"; do export "${v?}"; done
  start_ozn "$tag" "$SERVER_CPU" 3600
  for v in "$@"; do unset "${v%%=*}"; done
  ozn_wait_ready 60 || die "ozn $tag did not get ready: $(tail -n 5 "$OZN_LOG")"
  wait_dns "$OZN_DNS" 20 || die "ozn $tag does not answer DNS"
  PORT[$tag]=$OZN_DNS
  PID[$tag]=$OZN_PID
}
SECRET=00112233445566778899aabbccddeeff
serve unset "$BENCH_BUILD/cmd/ozn/ozn"
serve set "$BENCH_BUILD/cmd/ozn/ozn" EDNS_UDP_SIZE=1232
serve cookies "$BENCH_BUILD/cmd/ozn/ozn" EDNS_UDP_SIZE=1232 DNS_COOKIE_SECRET="$SECRET"
[ -z "$BASE" ] || serve today "$BASE/cmd/ozn/ozn"
# A valid server cookie for 127.0.0.1, from the server itself (good for half an hour).
COOKIE="$(dig @127.0.0.1 -p "${PORT[cookies]}" +cookie=0102030405060708 name0000001.qova. A |
  sed -nE 's/.*COOKIE: ([0-9a-f]{48}).*/\1/p')"
[ -n "$COOKIE" ] || die "no server cookie from the cookie server"

# cpu_ns PID: the CPU time of every thread of PID so far, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ t += $1 } END { printf "%.0f\n", t }'; }
RATE="${BENCH_STANDARDS_RATE:-}"
# udp TAG QFILE DNSPERF-ARGS...: the server's CPU nanoseconds per answered query under dnsperf
# (as fast as the core answers, or held at RATE queries/s when set). Time the machine's other
# work takes from the core counts on neither side of it.
udp() {
  local tag="$1" qf="$2" c0 c1 answered
  shift 2
  c0=$(cpu_ns "${PID[$tag]}")
  taskset -c "$LOAD_A" dnsperf -s 127.0.0.1 -p "${PORT[$tag]}" -m udp -d "$qf" -l "$BENCH_SECONDS" \
    -T 3 -c 12 -q 100 -t 3 ${RATE:+-Q "$RATE"} "$@" >"$WORK/$tag.dnsperf" 2>&1 || true
  c1=$(cpu_ns "${PID[$tag]}")
  answered=$(awk '/Queries completed:/ { print $3 }' "$WORK/$tag.dnsperf")
  awk -v a="$c0" -v b="$c1" -v n="${answered:-0}" 'BEGIN { if (n > 0) printf "%.1f\n", (b - a) / n; else print 0 }'
}
for f in set cookies folded base; do : >"$WORK/udp-$f"; done
for ((r = 1; r <= ROUNDS; r++)); do
  q_unset=$(udp unset "$QA" -e -D)
  q_set=$(udp set "$QA" -e -D)
  q_cookie=$(udp cookies "$QA" -e -D -E "10:$COOKIE")
  q_exact=$(udp unset "$QA")
  q_folded=$(udp unset "$QF")
  # Ratios of cost, the reference's over the case's: 1.00× costs the same, below it costs more.
  awk -v a="$q_unset" -v b="$q_set" 'BEGIN { print a / b }' >>"$WORK/udp-set"
  awk -v a="$q_unset" -v b="$q_cookie" 'BEGIN { print a / b }' >>"$WORK/udp-cookies"
  awk -v a="$q_exact" -v b="$q_folded" 'BEGIN { print a / b }' >>"$WORK/udp-folded"
  if [ -n "$BASE" ]; then
    q_today=$(udp today "$QA")
    awk -v a="$q_today" -v b="$q_exact" 'BEGIN { print a / b }' >>"$WORK/udp-base"
  fi
  say "standards UDP round $r, server ns per query: OPT unset $q_unset, set $q_set, cookies $q_cookie; A exact $q_exact, folded $q_folded${BASE:+, previous main $q_today}"
done
{
  echo
  echo "### Standards over UDP: the server's CPU time per answered query (all its threads, from schedstat) on CPU $SERVER_CPU under dnsperf from $LOAD_A${RATE:+ held at $RATE queries/s}, $ROUNDS interleaved rounds of ${BENCH_SECONDS}s; ratio = reference's cost over the case's, median of per-round ratios"
  echo
  echo "| comparison | ratio (median) | per-round range | target |"
  echo "|---|---|---|---|"
  row "OPT queries (DO set), EDNS_UDP_SIZE=1232 against unset" 0.97 "$WORK/udp-set"
  row "OPT queries with a valid server cookie, cookies on, against unset" 0.95 "$WORK/udp-cookies"
  row "A, folded case against exact case" 0.95 "$WORK/udp-folded"
  [ -z "$BASE" ] || row "A, exact case, against the previous main" 0.98 "$WORK/udp-base"
} >>"$BENCH_OUT"
