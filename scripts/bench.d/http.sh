#!/usr/bin/env bash
# HTTP API load: wrk over keep-alive loopback connections against the real server holding a
# known record, each run bounded in time; plus the socket-free cost of one reply. Appends
# Markdown rows to $BENCH_OUT.
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"

BENCH_BUILD="${BENCH_BUILD:-$ROOT/build/bench}"
BENCH_OUT="${BENCH_OUT:-/dev/stdout}"
DURATION="${HTTP_BENCH_SECONDS:-5}"
CONNECTIONS="${HTTP_BENCH_CONNECTIONS:-64}"
THREADS="${HTTP_BENCH_THREADS:-4}"

need_packages wrk
if [ ! -x "$BENCH_BUILD/bench/http_server_bench" ]; then
  build "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOZN_BENCH=ON
fi

. "$ROOT/tests/e2e/lib.sh"  # free_port, and the server stopped at exit
port="$(free_port)"
"$BENCH_BUILD/bench/http_server_bench" "127.0.0.1:$port" 1000 >/dev/null &
pids+=("$!")
base="http://127.0.0.1:$port"
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$base/health" && break
  sleep 0.1
done
curl -s -o /dev/null "$base/health" || { say "http bench: server did not start"; exit 1; }

cpus="$(nproc)"
{
  echo
  echo "### HTTP API (wrk, loopback, keep-alive, ${DURATION}s each, $CONNECTIONS connections, $THREADS wrk threads, $cpus CPUs)"
  echo
  echo "| request | requests/s | latency p50 | latency p99 | errors |"
  echo "|---|---|---|---|---|"
} >>"$BENCH_OUT"

run_wrk() {  # run_wrk LABEL PATH [non-2xx expected]
  local out rps p50 p99 errs
  out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$base$2" 2>&1)" || true
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  local pattern='Socket errors|Non-2xx'
  [ -n "${3:-}" ] && pattern='Socket errors'
  errs="$(awk -v p="$pattern" '$0 ~ p {sub(/^ +/, ""); printf "%s; ", $0}' <<<"$out")"
  echo "| $1 | ${rps:-?} | ${p50:-?} | ${p99:-?} | ${errs:-none} |" >>"$BENCH_OUT"
}

run_wrk "/resolve hit (belvix, A and TXT)" "/resolve?name=belvix"
run_wrk "/resolve hit, type=A" "/resolve?name=belvix.qova.&type=A"
run_wrk "/resolve miss (404 by design)" "/resolve?name=absent" expected
run_wrk "/health" "/health"
run_wrk "index" "/"

if [ -x "$BENCH_BUILD/bench/http_route_bench" ]; then
  {
    echo
    echo "### HTTP API, one reply without sockets (route + JSON)"
    echo
    echo "| case | ns per reply | heap allocations per reply |"
    echo "|---|---|---|"
    "$BENCH_BUILD/bench/http_route_bench" --benchmark_min_time=0.5 --benchmark_format=csv 2>/dev/null |
      awk -F, '/^"BM_/ {gsub(/"/, "", $1); printf "| %s | %.0f | %s |\n", $1, $3, $11}'
  } >>"$BENCH_OUT"
fi
