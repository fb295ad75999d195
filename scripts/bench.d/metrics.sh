#!/usr/bin/env bash
# UDP queries/s with METRICS_PORT set against unset, in one run: two ozn processes over the same
# demo data, pinned to the same core, loaded in turn (unset, set, unset, set, ...) by the same
# dnsperf, each load bounded in time; the ratio of the medians (target ≥ 0.98×). The counted
# queries are read back from /metrics as a check that the set one did count. Appends Markdown
# rows to $BENCH_OUT.
#
#   BENCH_SECONDS=10         length of every load
#   BENCH_METRICS_ROUNDS=3   loads of each process
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/../lib/common.sh"
. "$HERE/lib/servers.sh"
. "$HERE/lib/load.sh"
trap cleanup EXIT
trap 'say "metrics bench: interrupted"; exit 130' INT TERM

need_packages dnsperf bind9-dnsutils curl python3 procps util-linux

BENCH_BUILD="${BENCH_BUILD:-$ROOT/build/bench}"
OZN_BIN="$BENCH_BUILD/cmd/ozn/ozn"
PEER_BIN="$BENCH_BUILD/tools/ozn-demopeer"
if [ ! -x "$OZN_BIN" ] || [ ! -x "$PEER_BIN" ]; then
  need_packages "${BUILD_PACKAGES[@]}"
  build "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOZN_BENCH=ON
fi

NAMES=1000
ROUNDS="${BENCH_METRICS_ROUNDS:-3}"
mapfile -t CPU_LIST < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
NCPU=${#CPU_LIST[@]}
[ "$NCPU" -ge 3 ] || die "metrics bench: need 3 CPUs, have $NCPU"
# ozn on the first CPU, dnsperf on up to three after it, the demo peer on the last.
SERVER_CPU=${CPU_LIST[0]}
LOAD_A_N=$((NCPU - 2 < 3 ? NCPU - 2 : 3))
LOAD_A=$(IFS=,; echo "${CPU_LIST[*]:1:$LOAD_A_N}")
PEER_CPU=${CPU_LIST[$((NCPU - 1))]}

QUERIES="$WORK/queries.txt"
"${GEN[@]}" queries "$NAMES" 100000 "$QUERIES"
read -r GATE_NAME GATE_A _ < <("${GEN[@]}" expect $((NAMES / 2)))

start_peer "$NAMES" "$PEER_CPU"
start_ozn off "$SERVER_CPU" 3600
OFF_PID=$OZN_PID OFF_DNS=$OZN_DNS OFF_LOG=$OZN_LOG
ozn_wait_ready 120 || die "metrics bench: ozn (unset) did not start: $(tail -5 "$OZN_LOG")"
METRICS=$(free_port)
METRICS_PORT=$METRICS start_ozn on "$SERVER_CPU" 3600
ON_PID=$OZN_PID ON_DNS=$OZN_DNS
ozn_wait_ready 120 || die "metrics bench: ozn (set) did not start: $(tail -5 "$OZN_LOG")"
grep -q "Metrics listening on :$METRICS" "$OZN_LOG" || die "metrics bench: no metrics listener line"
grep -q "Metrics listening" "$OFF_LOG" && die "metrics bench: the unset one prints a metrics line"
for port in "$OFF_DNS" "$ON_DNS"; do
  got=$(dig @127.0.0.1 -p "$port" +time=2 +tries=1 +short "$GATE_NAME.qova." A 2>&1 || true)
  [ "$got" = "$GATE_A" ] || die "metrics bench: $GATE_NAME.qova. A is '$got', expected '$GATE_A'"
done

OFF_RUNS=() ON_RUNS=()
completed=0
for round in $(seq "$ROUNDS"); do
  for which in off on; do
    if [ "$which" = off ]; then pid=$OFF_PID port=$OFF_DNS; else pid=$ON_PID port=$ON_DNS; fi
    say "metrics bench: round $round, METRICS_PORT $([ "$which" = on ] && echo set || echo unset)"
    BENCH_PAIR=0 dns_measure "metrics-$which-$round" "$pid" "$port" udp 1 "$QUERIES"
    if [ "$which" = off ]; then
      OFF_RUNS+=("$M_QPS")
    else
      ON_RUNS+=("$M_QPS")
      c=$(awk '/Queries completed:/ { print $3 }' "$WORK/metrics-on-$round.dnsperf")
      completed=$((completed + ${c:-0}))
    fi
  done
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
OFF_QPS=$(median "${OFF_RUNS[@]}")
ON_QPS=$(median "${ON_RUNS[@]}")
counted=$(curl -s "http://127.0.0.1:$METRICS/metrics" |
  awk '$1 == "ozn_dns_queries_total{transport=\"udp\"}" { printf "%.0f\n", $2 }')
RATIO=$(awk -v a="$ON_QPS" -v b="$OFF_QPS" 'BEGIN { if (b > 0) { r = a / b; printf "%.3f× (%s)\n", r, (r >= 0.98 ? "met" : "missed") } else print "-" }')

{
  echo
  echo "### UDP with metrics counting on and off (1 core, $NAMES names, ${SECS}s per load, $ROUNDS loads each, alternating)"
  echo
  echo "| METRICS_PORT | queries/s (median) | every load | ratio | target |"
  echo "|---|---|---|---|---|"
  echo "| unset | $OFF_QPS | ${OFF_RUNS[*]} | | |"
  echo "| set | $ON_QPS | ${ON_RUNS[*]} | $RATIO | ≥ 0.98× |"
  echo
  echo "The set one counted ${counted:-?} UDP queries: dnsperf's $completed answered, the one gate query, and any that dnsperf gave up on after the server had received them."
} | tee -a "${BENCH_OUT:-/dev/null}"
