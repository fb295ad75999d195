# Load generators for the side-by-side benchmark: dnsperf and wrk, each bounded by BENCH_SECONDS,
# with the server's CPU use over the run and a second concurrent client as saturation checks.
# shellcheck shell=bash

SECS="${BENCH_SECONDS:-10}"

# Client shapes: enough threads, sockets and outstanding queries to keep the server busy while
# staying under what a loopback UDP receive buffer holds (more only turns into loss).
dnsperf_args() {
  local cores="$1" threads clients outstanding
  if [ "$cores" -le 1 ]; then
    threads=3 clients=12 outstanding=100
  else
    threads=$LOAD_A_N clients=$((cores * 16)) outstanding=$((cores * 100))
  fi
  [ "$threads" -le "$LOAD_A_N" ] || threads="$LOAD_A_N"
  printf '%s\n' -T "$threads" -c "$clients" -q "$outstanding" -t 3
}

# TCP: 8 queries in flight per connection; connect and close cost the client more than the
# server, so it gets every CPU of its set.
tcpq_args() {
  local cores="$1" threads clients
  if [ "$cores" -le 1 ]; then threads=3 clients=48; else threads=$LOAD_A_N clients=$((cores * 48)); fi
  [ "$threads" -le "$LOAD_A_N" ] || threads="$LOAD_A_N"
  printf '%s\n' -T "$threads" -c "$clients" -w 8 -t 3
}

wrk_args() {
  local cores="$1" threads connections
  if [ "$cores" -le 1 ]; then threads=3 connections=48; else threads=$LOAD_A_N connections=$((cores * 48)); fi
  [ "$threads" -le "$LOAD_A_N" ] || threads="$LOAD_A_N"
  printf '%s\n' -t "$threads" -c "$connections"
}

# dnsperf_field FILE: prints "qps lost latency_ms" from a dnsperf report.
dnsperf_fields() {
  awk '
    /Queries per second:/ { qps = $4 }
    /Queries lost:/ { lost = $3 }
    /Average Latency \(s\):/ && !lat { lat = $4 * 1000 }
    END { printf "%.0f %d %.3f\n", qps, lost, lat }' "$1"
}

# wrk_fields FILE: prints "rps latency_ms errors" from a wrk report.
wrk_fields() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /s$/) return v * 1000
      return v
    }
    /^ *Latency / && !lat { lat = ms($2) }
    /Requests\/sec:/ { rps = $2 }
    /Socket errors:/ { err += $4 + $6 + $8 + $10 }
    /Non-2xx/ { err += $NF }
    END { printf "%.0f %.3f %d\n", rps, lat, err }' "$1"
}

# run_with_cpu PID CORES OUT CMD...: runs CMD, then prints the CPU share that PID's process tree
# used over the run, as a percentage of CORES. With BENCH_PROFILE=1, perf samples PID meanwhile
# and its top symbols go to OUT.perf.txt.
run_with_cpu() {
  local pid="$1" cores="$2" out="$3" c0 c1 t0 t1 perfpid=""
  shift 3
  c0=$("${GEN[@]}" cputicks "$pid")
  t0=$(now)
  if [ "${BENCH_PROFILE:-0}" = 1 ]; then
    perf record -q -g -o "$out.perf" -p "$pid" -- sleep $((SECS > 3 ? SECS - 2 : 1)) >/dev/null 2>&1 &
    perfpid=$!
  fi
  "$@" >"$out" 2>&1 || true
  t1=$(now)
  c1=$("${GEN[@]}" cputicks "$pid")
  if [ -n "$perfpid" ]; then
    wait "$perfpid" || true
    perf report -i "$out.perf" --no-children --sort dso,symbol -g none --stdio 2>/dev/null |
      grep -v '^#' | grep -v '^$' | cut -c1-160 | head -40 >"$out.perf.txt" || true
  fi
  awk -v a="$c0" -v b="$c1" -v s="$t0" -v e="$t1" -v k="$cores" \
    'BEGIN { printf "%.0f\n", 100 * (b - a) / ((e - s) * k) }'
}

# dns_measure TAG PID PORT MODE CORES QFILE: sets M_QPS M_LOST M_LAT M_CPU M_PAIR (the extra
# throughput that a second, concurrent client on other CPUs obtained, in percent). MODE udp is
# dnsperf (held at DNSPERF_RATE queries/s when set); tcp is tcpq with 128 queries per connection;
# tcp-open is tcpq on connections kept open.
# shellcheck disable=SC2034 # the M_* results are for the caller
dns_measure() {
  local tag="$1" pid="$2" port="$3" mode="$4" cores="$5" qfile="$6" args q1 q2 base
  case $mode in
    udp)
      mapfile -t args < <(dnsperf_args "$cores")
      base=(dnsperf -s 127.0.0.1 -p "$port" -m udp -d "$qfile" -l "$SECS" "${args[@]}"
        ${DNSPERF_RATE:+-Q "$DNSPERF_RATE"})
      ;;
    tcp | tcp-open)
      mapfile -t args < <(tcpq_args "$cores")
      base=("$TCPQ" -s 127.0.0.1 -p "$port" -d "$qfile" -l "$SECS" "${args[@]}"
        -n "$([ "$mode" = tcp ] && echo 128 || echo 0)")
      ;;
  esac
  M_CPU=$(run_with_cpu "$pid" "$cores" "$WORK/$tag.dnsperf" taskset -c "$LOAD_A" "${base[@]}")
  read -r M_QPS M_LOST M_LAT < <(dnsperf_fields "$WORK/$tag.dnsperf")
  if [ "$M_QPS" -eq 0 ]; then
    say "the load against $tag measured nothing:"
    sed 's/^/  /' "$WORK/$tag.dnsperf" >&2
  fi
  M_PAIR=""
  [ "${BENCH_PAIR:-1}" = 1 ] || return 0
  taskset -c "$LOAD_A" "${base[@]}" >"$WORK/$tag.pair1" 2>&1 &
  local p1=$!
  taskset -c "$LOAD_B" "${base[@]}" >"$WORK/$tag.pair2" 2>&1 || true
  wait "$p1" || true
  read -r q1 _ _ < <(dnsperf_fields "$WORK/$tag.pair1")
  read -r q2 _ _ < <(dnsperf_fields "$WORK/$tag.pair2")
  M_PAIR=$(awk -v a="$q1" -v b="$q2" -v s="$M_QPS" 'BEGIN { if (s > 0) printf "%+.0f", 100 * (a + b - s) / s }')
}

# http_measure TAG PID URL CORES: sets M_RPS M_LAT M_ERR M_CPU M_PAIR.
# shellcheck disable=SC2034 # the M_* results are for the caller
http_measure() {
  local tag="$1" pid="$2" url="$3" cores="$4" args r1 r2
  mapfile -t args < <(wrk_args "$cores")
  local base=(wrk "${args[@]}" -d "${SECS}s" --latency "$url")
  M_CPU=$(run_with_cpu "$pid" "$cores" "$WORK/$tag.wrk" taskset -c "$LOAD_A" "${base[@]}")
  read -r M_RPS M_LAT M_ERR < <(wrk_fields "$WORK/$tag.wrk")
  M_PAIR=""
  [ "${BENCH_PAIR:-1}" = 1 ] || return 0
  taskset -c "$LOAD_A" "${base[@]}" >"$WORK/$tag.pair1" 2>&1 &
  local p1=$!
  taskset -c "$LOAD_B" "${base[@]}" >"$WORK/$tag.pair2" 2>&1 || true
  wait "$p1" || true
  read -r r1 _ _ < <(wrk_fields "$WORK/$tag.pair1")
  read -r r2 _ _ < <(wrk_fields "$WORK/$tag.pair2")
  M_PAIR=$(awk -v a="$r1" -v b="$r2" -v s="$M_RPS" 'BEGIN { if (s > 0) printf "%+.0f", 100 * (a + b - s) / s }')
}
