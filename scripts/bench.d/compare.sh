#!/usr/bin/env bash
# Side by side on loopback: ozn against NSD and Knot DNS over UDP and TCP, against nginx over
# HTTP, ozn's own scaling with the cache size, and the length of a sync pass against a curl
# floor. Every server runs from its own config in a temp dir and is stopped by pid at the end.
#
#   BENCH_NAMES=1000      names in the zone for the UDP/TCP/HTTP comparison
#   BENCH_UDP_ROUNDS=3    interleaved UDP rounds over ozn, NSD, Knot and the three reference
#                         servers (lib/udpref.c); rates are the medians
#   BENCH_SECONDS=10      length of every load
#   BENCH_SCALE=0         skips the scale section
#   BENCH_SCALE_SIZES     cache sizes of the scale section (default "1000 100000 1000000")
#   BENCH_SYNC_BOUND=300  seconds a scale-section sync pass may take before it is given up
#   BENCH_PARTS           any of "udp tcp http rrl dnstap scale names sync" (default: all)
#   BENCH_DNSTAP_ROUNDS=3 interleaved rounds of the dnstap part (each loads both processes once)
#   BENCH_NAMES_IDLE=100  /names clients that never read, in the names part
#   BENCH_NAMES_BIG       names of the large case of the names part (default 1000000)
#   BENCH_CORES           server core counts (default "1 4"; "1" below 6 CPUs)
#   BENCH_PAIR=0          skips the second, concurrent load of the saturation check
#   BENCH_KEEP=1          keeps the temp dir with every config, log and client report
#   BENCH_PROFILE=1       samples every server with perf during its load (needs BENCH_KEEP=1 to
#                         read the *.perf.txt summaries afterwards)
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/../lib/common.sh"
. "$HERE/lib/servers.sh"
. "$HERE/lib/load.sh"
trap cleanup EXIT
trap 'say "compare: interrupted"; exit 130' INT TERM

need_packages nsd knot knot-dnsutils dnsperf nginx-light wrk bind9-dnsutils curl python3 procps \
  util-linux fstrm-bin

BENCH_BUILD="${BENCH_BUILD:-$ROOT/build/bench}"
OZN_BIN="$BENCH_BUILD/cmd/ozn/ozn"
PEER_BIN="$BENCH_BUILD/tools/ozn-demopeer"
if [ ! -x "$OZN_BIN" ] || [ ! -x "$PEER_BIN" ]; then
  need_packages "${BUILD_PACKAGES[@]}"
  build "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOZN_BENCH=ON
fi

TCPQ="$WORK/tcpq"
UDPREF="$WORK/udpref"
command -v gcc >/dev/null || need_packages gcc libc6-dev
gcc -O2 -pthread -o "$TCPQ" "$HERE/lib/tcpq.c" || die "cannot build the TCP load client"
gcc -O2 -pthread -o "$UDPREF" "$HERE/lib/udpref.c" || die "cannot build the UDP reference server"

NAMES="${BENCH_NAMES:-1000}"
UDP_ROUNDS="${BENCH_UDP_ROUNDS:-3}"
PARTS=" ${BENCH_PARTS:-udp tcp http rrl dnstap scale names sync} "
PARTS="${PARTS//,/ }"
[ "${BENCH_SCALE:-1}" = 0 ] && PARTS="${PARTS// scale / }"
part() { [[ "$PARTS" == *" $1 "* ]]; }

# CPU layout: servers on the first CPUs, the load generator on the following ones and the
# saturation check's second load generator on the rest.
mapfile -t CPU_LIST < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
NCPU=${#CPU_LIST[@]}
if [ -n "${BENCH_CORES:-}" ]; then
  read -r -a CORE_COUNTS <<<"$BENCH_CORES"
elif [ "$NCPU" -ge 6 ]; then
  CORE_COUNTS=(1 4)
else
  CORE_COUNTS=(1)
fi
MAXCORES=0
for k in "${CORE_COUNTS[@]}"; do [ "$k" -le "$MAXCORES" ] || MAXCORES=$k; done
[ "$NCPU" -gt "$MAXCORES" ] || die "need more than $MAXCORES CPUs, have $NCPU"
join() { local IFS=,; echo "$*"; }
server_cpus() { join "${CPU_LIST[@]:0:$1}"; }
REST=("${CPU_LIST[@]:$MAXCORES}")
if [ "${#REST[@]}" -ge 2 ]; then
  HALF=$(((${#REST[@]} * 2 + 2) / 3))
  LOAD_A=$(join "${REST[@]:0:$HALF}")
  LOAD_B=$(join "${REST[@]:$HALF}")
  LOAD_A_N=$HALF
else
  LOAD_A=$(join "${REST[@]}")
  LOAD_B=$LOAD_A
  LOAD_A_N=${#REST[@]}
fi

ROWS=()
NOTES=()
row() { ROWS+=("| $1 | $2 | $3 | $4 | $5 | $6 |"); }
note() { NOTES+=("- $*"); }

# fmt NUMBER: thousands separated by commas.
fmt() { if [ -n "$1" ]; then echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; else echo -; fi; }
fmtk() { awk -v v="$1" 'BEGIN { if (v == "") print "-"; else if (v >= 1e6) printf "%.2f M\n", v / 1e6; else if (v >= 1e4) printf "%.1f k\n", v / 1e3; else printf "%d\n", v }'; }
# ratio A B TARGET: "1.23×" and whether A/B reaches TARGET.
ratio() {
  awk -v a="$1" -v b="$2" -v t="${3:-0}" 'BEGIN {
    if (a == "" || b == "" || b == 0) { print "-"; exit }
    r = a / b; m = (t > 0) ? (r >= t ? " (met)" : " (missed)") : ""
    printf "%.2f×%s\n", r, m }'
}
# per_cpu RATE CPU% CORES: the rate per second of server CPU time, which other load on the
# server's CPUs changes less than the rate itself.
per_cpu() {
  awk -v r="$1" -v c="$2" -v k="$3" 'BEGIN { if (r != "" && c > 0) printf "%.0f\n", r / (c / 100 * k) }'
}
# median VALUE...: the middle of the non-empty values (the lower middle of an even count).
median() {
  printf '%s\n' "$@" | awk 'NF' | sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}
pair_text() { [ -n "$1" ] && printf '%s %%' "$1" || printf '-'; }

read -r GATE_NAME GATE_A GATE_AAAA GATE_TXT < <("${GEN[@]}" expect $((NAMES / 2)))
GATE_TXT="${GATE_TXT//_/ }"

# gate_dns WHO PORT TRANSPORT: a known A, AAAA, TXT and NXDOMAIN question; stops the run on any
# wrong answer.
gate_dns() {
  local who="$1" port="$2" transport="$3" got status
  local dig=(dig @127.0.0.1 -p "$port" +time=2 +tries=1)
  [ "$transport" = tcp ] && dig+=(+tcp)
  got=$("${dig[@]}" +short "$GATE_NAME.qova." A 2>&1 || true)
  [ "$got" = "$GATE_A" ] || die "$who ($transport) answers A $GATE_NAME.qova. with '$got', expected '$GATE_A'"
  got=$("${dig[@]}" +short "$GATE_NAME.qova." AAAA 2>&1 || true)
  [ "$got" = "$GATE_AAAA" ] ||
    die "$who ($transport) answers AAAA $GATE_NAME.qova. with '$got', expected '$GATE_AAAA'"
  got=$("${dig[@]}" +short "$GATE_NAME.qova." TXT 2>&1 || true)
  [ "$got" = "\"$GATE_TXT\"" ] ||
    die "$who ($transport) answers TXT $GATE_NAME.qova. with '$got', expected '\"$GATE_TXT\"'"
  status=$("${dig[@]}" +noall +comments "gate-miss.qova." A 2>&1 | sed -n 's/.*status: \([A-Z]*\).*/\1/p')
  [ "$status" = NXDOMAIN ] ||
    die "$who ($transport) answers gate-miss.qova. with status '${status:-no answer}', expected NXDOMAIN"
}

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
say "compare: $NCPU CPUs; servers on $(server_cpus "$MAXCORES") (1 and ${MAXCORES} cores), load on $LOAD_A, second load on $LOAD_B; ${SECS}s per load; load average $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$NCPU" -ge 6 ] || note "Only $NCPU CPUs: the 1-core case alone is run; the second load generator shares the first one's CPUs, so the saturation check is weak."

ZONE="$WORK/qova.zone"
QUERIES="$WORK/queries.txt"
"${GEN[@]}" zone "$NAMES" "$ZONE"
"${GEN[@]}" queries "$NAMES" 100000 "$QUERIES"

declare -A R # results by key

# --- UDP, TCP and HTTP against the peers, once per core count ---------------------------------
if part udp || part tcp || part http; then
  for k in "${CORE_COUNTS[@]}"; do
    cpus=$(server_cpus "$k")
    say "compare: $k core(s): starting ozn ($NAMES names), NSD, Knot DNS on CPU $cpus"
    start_peer "$NAMES" "$LOAD_B"
    start_ozn "main-$k" "$cpus" 3600
    ozn_wait_ready 120 || die "ozn did not finish its first sync pass: $(tail -5 "$OZN_LOG")"
    loaded=$(sed -n 's/.*Cache: \([0-9]*\) names loaded.*/\1/p' "$OZN_LOG" | head -1)
    [ "$loaded" = "$NAMES" ] || die "ozn loaded $loaded names, expected $NAMES (does the demo peer list them as aliases?)"

    if part udp || part tcp; then
      start_nsd "$k" "$cpus" "$ZONE"
      start_knot "$k" "$cpus" "$ZONE"
      declare -A REF_PIDS=() REF_PORTS=()
      if part udp; then
        # The kernel's limit on these cores: the reference servers, one thread per core on one
        # socket as ozn's workers.
        for b in lo any dual; do
          start_udpref "$b" "$k" "$cpus"
          REF_PIDS[ref-$b]=$REF_PID REF_PORTS[ref-$b]=$REF_PORT
          got=$(dig @127.0.0.1 -p "$REF_PORT" +time=2 +tries=1 +short "$GATE_NAME.qova." A 2>&1 || true)
          [ "$got" = 192.0.2.1 ] || die "udpref ($b) answers A $GATE_NAME.qova. with '$got', expected 192.0.2.1"
        done
      fi
      for transport in udp tcp; do
        part "$transport" || continue
        gate_dns ozn "$OZN_DNS" "$transport"
        gate_dns NSD "$NSD_PORT" "$transport"
        gate_dns Knot "$KNOT_PORT" "$transport"
        servers=(ozn nsd knot)
        rounds=1
        if [ "$transport" = udp ]; then
          servers+=(ref-lo ref-any ref-dual)
          rounds=$UDP_ROUNDS
        fi
        # Interleaved rounds: every server once per round, so a change in the machine's load
        # reaches all of them alike; the rates are the medians over the rounds.
        for ((round = 1; round <= rounds; round++)); do
          for srv in "${servers[@]}"; do
            case $srv in
              ozn) pid=$OZN_PID port=$OZN_DNS ;;
              nsd) pid=$NSD_PID port=$NSD_PORT ;;
              knot) pid=$KNOT_PID port=$KNOT_PORT ;;
              ref-*) pid=${REF_PIDS[$srv]} port=${REF_PORTS[$srv]} ;;
            esac
            # The saturation check and the loss below saturation: in the first round, for the
            # DNS servers only.
            first=0
            if [ "$round" = 1 ] && [[ "$srv" != ref-* ]]; then first=1; fi
            pair=${BENCH_PAIR:-1}
            [ "$first" = 1 ] || pair=0
            say "compare: $transport $k core(s): $srv$([ "$rounds" -gt 1 ] && echo " (round $round of $rounds)")"
            BENCH_PAIR=$pair dns_measure "$transport-$k-$srv-$round" "$pid" "$port" "$transport" "$k" "$QUERIES"
            R[$transport,$k,$srv,qps,$round]=$M_QPS R[$transport,$k,$srv,cpu,$round]=$M_CPU
            if [ "$round" = 1 ]; then
              R[$transport,$k,$srv,lost]=$M_LOST R[$transport,$k,$srv,lat]=$M_LAT
              R[$transport,$k,$srv,pair]=$M_PAIR
            fi
            [ "$first" = 1 ] || continue
            if [ "$transport" = udp ] && [ "${M_QPS:-0}" -gt 0 ]; then
              # Loss below saturation: the same load held at 80 % of the rate just measured.
              rate=$((M_QPS * 8 / 10))
              BENCH_PAIR=0 SECS=$(((SECS + 1) / 2)) DNSPERF_RATE=$rate \
                dns_measure "udp-80-$k-$srv" "$pid" "$port" udp "$k" "$QUERIES"
              R[udp80,$k,$srv,lost]=$M_LOST R[udp80,$k,$srv,rate]=$rate R[udp80,$k,$srv,lat]=$M_LAT
            fi
            if [ "$transport" = tcp ] && [ "$srv" != ozn ]; then
              # What the peers do on connections that stay open (ozn closes after 128 messages).
              BENCH_PAIR=0 dns_measure "tcp-open-$k-$srv" "$pid" "$port" tcp-open "$k" "$QUERIES"
              R[tcpopen,$k,$srv,qps]=$M_QPS
            fi
          done
        done
        for srv in "${servers[@]}"; do
          for f in qps cpu; do
            vals=()
            for ((round = 1; round <= rounds; round++)); do vals+=("${R[$transport,$k,$srv,$f,$round]:-}"); done
            R[$transport,$k,$srv,$f]=$(median "${vals[@]}")
          done
        done
      done
      stop_pid "$NSD_PID" && forget_pid "$NSD_PID"
      stop_pid "$KNOT_PID" && forget_pid "$KNOT_PID"
      for srv in "${!REF_PIDS[@]}"; do stop_pid "${REF_PIDS[$srv]}" && forget_pid "${REF_PIDS[$srv]}"; done
    fi

    if part http; then
      url="http://127.0.0.1:$OZN_HTTP/resolve?name=$GATE_NAME"
      body="$WORK/resolve-body.json"
      ctype=$(curl -s -o "$body" -w '%{http_code} %{content_type}' "$url")
      want="{\"A\":[\"$GATE_A\"],\"TXT\":[\"$GATE_TXT\"],\"found\":true,\"name\":\"$GATE_NAME.qova\"}"
      { [ "$ctype" = "200 application/json" ] && [ "$(cat "$body")" = "$want" ]; } ||
        die "ozn /resolve?name=$GATE_NAME answers '$ctype' '$(cat "$body")', expected '200 application/json' '$want'"
      start_nginx "$k" "$cpus" "$body"
      nurl="http://127.0.0.1:$NGINX_PORT/resolve?name=$GATE_NAME"
      nctype=$(curl -s -o "$WORK/nginx-body.json" -w '%{http_code} %{content_type}' "$nurl")
      { cmp -s "$body" "$WORK/nginx-body.json" && [ "$nctype" = "$ctype" ]; } ||
        die "nginx does not serve ozn's /resolve body ($nctype)"
      R[http,size]=$(wc -c <"$body")
      for srv in ozn nginx; do
        case $srv in
          ozn) pid=$OZN_PID u=$url ;;
          nginx) pid=$NGINX_PID u=$nurl ;;
        esac
        say "compare: http $k core(s): $srv"
        http_measure "http-$k-$srv" "$pid" "$u" "$k"
        R[http,$k,$srv,rps]=$M_RPS R[http,$k,$srv,lat]=$M_LAT R[http,$k,$srv,err]=$M_ERR
        R[http,$k,$srv,cpu]=$M_CPU R[http,$k,$srv,pair]=$M_PAIR
      done
    fi
    stop_all
  done
fi

# --- RRL: the UDP rate with rate limiting on at a rate never reached, against it off ---------
# Every dnsperf query comes from 127.0.0.1, one /24: each reply is counted against one bucket.
# Both servers run at once on the same CPUs (an idle one costs nothing) and are loaded in turn,
# off, on, on, off, each for half a load, so a drift of the machine's other load falls on both.
RRL_NEVER=100000000
if part rrl; then
  for k in "${CORE_COUNTS[@]}"; do
    cpus=$(server_cpus "$k")
    start_peer "$NAMES" "$LOAD_B"
    declare -A RRL_PID RRL_PORT
    for mode in off on; do
      if [ "$mode" = on ]; then RRL_RATE=$RRL_NEVER start_ozn "rrl-$mode-$k" "$cpus" 3600
      else start_ozn "rrl-$mode-$k" "$cpus" 3600; fi
      ozn_wait_ready 120 || die "ozn did not finish its first sync pass: $(tail -5 "$OZN_LOG")"
      gate_dns ozn "$OZN_DNS" udp
      RRL_PID[$mode]=$OZN_PID RRL_PORT[$mode]=$OZN_DNS
    done
    slice=0
    for mode in off on on off; do
      slice=$((slice + 1))
      say "compare: rrl $k core(s): ozn with rate limiting $mode ($slice of 4)"
      SECS=$(((SECS + 1) / 2)) BENCH_PAIR=0 \
        dns_measure "rrl-$mode-$k-$slice" "${RRL_PID[$mode]}" "${RRL_PORT[$mode]}" udp "$k" "$QUERIES"
      R[rrl,$k,$mode]=$((${R[rrl,$k,$mode]:-0} + M_QPS / 2))
      R[rrl,$k,$mode,lost]=$((${R[rrl,$k,$mode,lost]:-0} + M_LOST))
      R[rrl,$k,$mode,cpu]=$((${R[rrl,$k,$mode,cpu]:-0} + M_CPU / 2))
    done
    stop_all
  done
fi

# --- dnstap: the UDP rate with every query and reply logged to a reader, against no dnstap -----
# One core: ozn's answering thread and its dnstap writer share it, as they would on a one-core
# host. Both processes run at once with METRICS_PORT set (to read the sink's counts; the metrics
# part shows that counting costs nothing measurable) and are loaded in turn, the order flipped
# every round, so a drift of the machine's other load falls on both. fstrm_capture reads on the
# load's spare CPUs and writes to /dev/null: the cost measured is ozn's, not the disk's.
if part dnstap; then
  cpus=$(server_cpus 1)
  DNSTAP_ROUNDS="${BENCH_DNSTAP_ROUNDS:-3}"
  start_peer "$NAMES" "$LOAD_B"
  TAP_SOCK="$WORK/dnstap.sock"
  taskset -c "$LOAD_B" fstrm_capture -d -d -d -d -t protobuf:dnstap.Dnstap -u "$TAP_SOCK" -w /dev/null \
    >"$WORK/dnstap-capture.log" 2>&1 &
  TAP_PID=$!
  pids+=("$TAP_PID")
  wait_for "$WORK/dnstap-capture.log" 'opened output file' 10 || die "fstrm_capture did not start"
  declare -A TAP_PIDS TAP_PORTS TAP_METRICS
  for mode in off on; do
    TAP_METRICS[$mode]=$(free_port)
    if [ "$mode" = on ]; then
      METRICS_PORT=${TAP_METRICS[$mode]} DNSTAP_SOCKET=$TAP_SOCK start_ozn "dnstap-$mode" "$cpus" 3600
    else
      METRICS_PORT=${TAP_METRICS[$mode]} start_ozn "dnstap-$mode" "$cpus" 3600
    fi
    ozn_wait_ready 120 || die "ozn did not finish its first sync pass: $(tail -5 "$OZN_LOG")"
    gate_dns ozn "$OZN_DNS" udp
    TAP_PIDS[$mode]=$OZN_PID TAP_PORTS[$mode]=$OZN_DNS
  done
  # tap_count MODE NAME: a figure of the process's /metrics, 0 when absent.
  tap_count() {
    curl -s "http://127.0.0.1:${TAP_METRICS[$1]}/metrics" |
      awk -v k="$2" '$1 == k { printf "%.0f\n", $2; f = 1 } END { if (!f) print 0 }'
  }
  [ "$(tap_count on ozn_dnstap_written_total)" -gt 0 ] ||
    die "dnstap: the gate's messages did not reach fstrm_capture ($(tail -3 "$WORK/dnstap-capture.log"))"
  [ "$(tap_count off ozn_dnstap_written_total)" = 0 ] || die "dnstap: the process without it logs"
  w0=$(tap_count on ozn_dnstap_written_total) d0=$(tap_count on ozn_dnstap_dropped_total)
  for ((round = 1; round <= DNSTAP_ROUNDS; round++)); do
    order="off on"
    [ $((round % 2)) = 0 ] && order="on off"
    for mode in $order; do
      say "compare: dnstap 1 core: ozn with dnstap $mode (round $round of $DNSTAP_ROUNDS)"
      BENCH_PAIR=0 dns_measure "dnstap-$mode-$round" "${TAP_PIDS[$mode]}" "${TAP_PORTS[$mode]}" udp 1 "$QUERIES"
      R[dnstap,$mode,qps,$round]=$M_QPS R[dnstap,$mode,cpu,$round]=$M_CPU R[dnstap,$mode,lost,$round]=$M_LOST
    done
  done
  R[dnstap,written]=$(($(tap_count on ozn_dnstap_written_total) - w0))
  R[dnstap,dropped]=$(($(tap_count on ozn_dnstap_dropped_total) - d0))
  R[dnstap,queries]=$(curl -s "http://127.0.0.1:${TAP_METRICS[on]}/metrics" |
    awk '$1 == "ozn_dns_queries_total{transport=\"udp\"}" { printf "%.0f\n", $2 }')
  for mode in off on; do
    for f in qps cpu lost; do
      vals=()
      for ((round = 1; round <= DNSTAP_ROUNDS; round++)); do vals+=("${R[dnstap,$mode,$f,$round]:-}"); done
      R[dnstap,$mode,$f]=$(median "${vals[@]}")
      R[dnstap,$mode,$f,all]="${vals[*]}"
    done
  done
  rr=()
  for ((round = 1; round <= DNSTAP_ROUNDS; round++)); do
    rr+=("$(awk -v a="${R[dnstap,on,qps,$round]:-}" -v b="${R[dnstap,off,qps,$round]:-}" 'BEGIN { if (b > 0) printf "%.2f", a / b }')")
  done
  R[dnstap,rounds]="${rr[*]}"
  stop_all
fi

# --- Scale: A and PTR throughput and memory with the cache size ----------------------------
# ozn_sync_seconds LOG: seconds from the first "Syncing" line to the first "Cache:" line.
ozn_sync_seconds() {
  awk '/Syncing/ && !s { s = $1 } /Cache: [0-9]+ names loaded/ && s && !e { e = $1 }
       END { if (s && e) printf "%.2f\n", e - s }' "$1"
}

# passes_done: the passes ozn has finished so far (0 before its log exists).
passes_done() {
  local c
  c=$(grep -Ec 'Cache: [0-9]+ names loaded' "$OZN_LOG" 2>/dev/null) || true
  echo "${c:-0}"
}

if part scale; then
  SCALE_CPUS=$(server_cpus 1)
  read -r -a SIZES <<<"${BENCH_SCALE_SIZES:-1000 100000 1000000}"
  BOUND="${BENCH_SYNC_BOUND:-300}"
  for n in 0 "${SIZES[@]}"; do
    say "compare: scale: $n names"
    start_peer "$n" "$LOAD_B"
    t0=$(now)
    start_ozn "scale-$n" "$SCALE_CPUS" 3600
    if ! ozn_wait_ready "$BOUND"; then
      R[scale,$n,timeout]=1
      note "Scale: the sync pass of $n names did not finish within ${BOUND}s; ozn was stopped ($(grep -c . "$OZN_LOG") lines of output, last: $(tail -1 "$OZN_LOG" | cut -d' ' -f2-))."
      stop_all
      continue
    fi
    R[scale,$n,ready]=$(awk -v s="$t0" '/Cache: [0-9]+ names loaded/ { printf "%.1f\n", $1 - s; exit }' "$OZN_LOG")
    R[scale,$n,sync]=$(ozn_sync_seconds "$OZN_LOG")
    R[scale,$n,rss]=$("${GEN[@]}" rss "$OZN_PID")
    if [ "$n" -gt 0 ]; then
      read -r nm a _ _ < <("${GEN[@]}" expect $((n - 1)))
      got=$(dig @127.0.0.1 -p "$OZN_DNS" +time=2 +tries=1 +short "$nm.qova." A 2>&1 || true)
      [ "$got" = "$a" ] || die "ozn with $n names answers A $nm.qova. with '$got', expected '$a'"
      "${GEN[@]}" aqueries "$n" 100000 "$WORK/a-$n.txt"
      BENCH_PAIR=0 dns_measure "scale-a-$n" "$OZN_PID" "$OZN_DNS" udp 1 "$WORK/a-$n.txt"
      R[scale,$n,a]=$M_QPS R[scale,$n,alost]=$M_LOST R[scale,$n,acpu]=$M_CPU
      if [ "$n" -le 100000 ]; then
        rev=$(echo "$a" | awk -F. '{ print $4 "." $3 "." $2 "." $1 ".in-addr.arpa." }')
        got=$(dig @127.0.0.1 -p "$OZN_DNS" +time=3 +tries=1 +short "$rev" PTR 2>&1 || true)
        [ "$got" = "$nm.qova." ] || die "ozn with $n names answers PTR $rev with '$got', expected '$nm.qova.'"
        "${GEN[@]}" ptrqueries "$n" 100000 "$WORK/ptr-$n.txt"
        BENCH_PAIR=0 dns_measure "scale-ptr-$n" "$OZN_PID" "$OZN_DNS" udp 1 "$WORK/ptr-$n.txt"
        R[scale,$n,ptr]=$M_QPS R[scale,$n,ptrlost]=$M_LOST R[scale,$n,ptrcpu]=$M_CPU
      fi
      if [ "$n" = 100000 ]; then
        # Memory once passes have replaced every record: a second ozn on the same peer, with
        # passes 5 s apart, read between its third and fourth.
        stop_pid "$OZN_PID" && forget_pid "$OZN_PID"
        start_ozn "scale-passes-$n" "$SCALE_CPUS" 5
        t1=$(date +%s)
        while [ "$(passes_done)" -lt 3 ] && [ $(($(date +%s) - t1)) -lt "$BOUND" ]; do
          sleep 0.2
        done
        sleep 2
        if [ "$(passes_done)" -ge 3 ]; then R[scale,$n,rss3]=$("${GEN[@]}" rss "$OZN_PID"); fi
      fi
      if [ "$n" -ge 1000000 ]; then
        # The floor of the first pass: as many sequential keep-alive POSTs to the same peer,
        # from curl on the same core, in runs of 50,000 (one connection each).
        say "compare: scale: curl floor of $n POSTs"
        floor=0
        for ((from = 0; from < n; from += 50000)); do
          cnt=$((n - from < 50000 ? n - from : 50000))
          "${GEN[@]}" curlcfg "$cnt" "http://127.0.0.1:$PEER_PORT/" "$WORK/curl-big.cfg" "$from"
          c0=$(now)
          taskset -c "$SCALE_CPUS" curl -s -K "$WORK/curl-big.cfg" >"$WORK/curl-big.out" 2>&1 || true
          c1=$(now)
          floor=$(awk -v f="$floor" -v s="$c0" -v e="$c1" 'BEGIN { printf "%.3f\n", f + e - s }')
        done
        R[scale,$n,floor]=$floor
      fi
    fi
    stop_all
  done
fi

# --- /names at scale: the whole body, /health beside it, and what replies hold in memory -----
# names_fetch URL: "seconds bytes" of one whole /names body read as fast as curl takes it.
names_fetch() {
  taskset -c "$LOAD_A" curl -s -o /dev/null --max-time 120 -w '%{time_total} %{size_download}\n' "$1" || echo "- -"
}

# names_gate URL N: stops the run unless /names lists N names, sorted, with the counted names.
names_gate() {
  taskset -c "$LOAD_A" curl -s --max-time 120 "$1" | python3 -c '
import json, sys
n = int(sys.argv[1])
body = json.load(sys.stdin)
names = [e["name"] for e in body["names"]]
sys.exit(0 if body["count"] == n == len(names) and names == sorted(names) else 1)' "$2" ||
    die "ozn /names does not list $2 sorted names"
}

# wrk_p99 FILE: the 99th percentile latency of a wrk --latency report, in ms.
wrk_p99() {
  awk 'function ms(v) {
         if (v ~ /us$/) return v / 1000
         if (v ~ /ms$/) return v + 0
         if (v ~ /s$/) return v * 1000
         return v }
       $1 == "99%" { printf "%.2f\n", ms($2) }' "$1"
}

# names_rss_peak CMD...: runs CMD while sampling ozn's resident memory; prints the peak.
names_rss_peak() {
  local stop="$WORK/rss.stop" peakfile="$WORK/rss.peak" sampler
  rm -f "$stop"
  "${GEN[@]}" rsspeak "$OZN_PID" "$stop" >"$peakfile" &
  sampler=$!
  "$@" >"$WORK/rss.cmd.out" || true
  touch "$stop"
  wait "$sampler" || true
  cat "$peakfile"
}

names_concurrent() {
  local i ps=()
  for ((i = 0; i < $1; i++)); do
    taskset -c "$LOAD_A" curl -s -o /dev/null --max-time 300 "$2" &
    ps+=("$!")
  done
  for i in "${ps[@]}"; do wait "$i" || true; done
}

# passes_running: the number of passes started and not yet finished (0 or 1).
passes_running() {
  awk '/Syncing/ { s++ } /Cache: [0-9]+ names loaded/ { c++ } END { print s - c }' "$OZN_LOG"
}

if part names; then
  NAMES_BIG="${BENCH_NAMES_BIG:-1000000}"
  NAMES_SMALL=100000
  NAMES_FETCHES=5
  IDLE_CLIENTS="${BENCH_NAMES_IDLE:-100}"
  # Whole body at 100 k names, on one core.
  say "compare: names: $NAMES_SMALL names"
  start_peer "$NAMES_SMALL" "$LOAD_B"
  start_ozn names-small "$(server_cpus 1)" 3600
  ozn_wait_ready 300 || die "ozn did not finish a pass of $NAMES_SMALL names: $(tail -3 "$OZN_LOG")"
  url="http://127.0.0.1:$OZN_HTTP/names"
  names_gate "$url" "$NAMES_SMALL"
  mapfile -t fetches < <(for ((i = 0; i < NAMES_FETCHES; i++)); do names_fetch "$url"; done)
  R[names,small,time]=$(median "$(printf '%s\n' "${fetches[@]}" | cut -d' ' -f1)")
  R[names,small,size]=$(echo "${fetches[0]}" | cut -d' ' -f2)
  stop_all

  # At 1 M names on each core count: the first with no pass running, the others with passes
  # back to back (CHECK_INTERVAL=1), as a large registry has them.
  start_peer "$NAMES_BIG" "$LOAD_B"
  first_k=${CORE_COUNTS[0]}
  for k in "${CORE_COUNTS[@]}"; do
    interval=1
    [ "$k" = "$first_k" ] && interval=3600
    say "compare: names: $NAMES_BIG names, $k core(s), CHECK_INTERVAL=$interval"
    start_ozn "names-$k" "$(server_cpus "$k")" "$interval"
    ozn_wait_ready "${BENCH_SYNC_BOUND:-300}" || die "ozn did not finish a pass of $NAMES_BIG names: $(tail -3 "$OZN_LOG")"
    url="http://127.0.0.1:$OZN_HTTP/names"
    health="http://127.0.0.1:$OZN_HTTP/health"
    names_gate "$url" "$NAMES_BIG"
    mapfile -t fetches < <(for ((i = 0; i < NAMES_FETCHES; i++)); do names_fetch "$url"; done)
    R[names,$k,time]=$(median "$(printf '%s\n' "${fetches[@]}" | cut -d' ' -f1)")
    R[names,size]=$(echo "${fetches[0]}" | cut -d' ' -f2)
    R[names,$k,pass]=$(passes_running)

    # /health on four connections of its own, alone and then while two clients fetch /names
    # back to back.
    taskset -c "$LOAD_A" wrk -t1 -c4 -d "${SECS}s" --latency "$health" >"$WORK/health-alone-$k.wrk" 2>&1 || true
    R[names,$k,alone]=$(wrk_p99 "$WORK/health-alone-$k.wrk")
    rm -f "$WORK/names.stop"
    : >"$WORK/names-done"
    loops=()
    for _ in 1 2; do
      (while [ ! -e "$WORK/names.stop" ]; do names_fetch "$url" >>"$WORK/names-done"; done) &
      loops+=("$!")
    done
    sleep 0.5
    taskset -c "$LOAD_A" wrk -t1 -c4 -d "${SECS}s" --latency "$health" >"$WORK/health-names-$k.wrk" 2>&1 || true
    touch "$WORK/names.stop"
    for p in "${loops[@]}"; do wait "$p" || true; done
    R[names,$k,p99]=$(wrk_p99 "$WORK/health-names-$k.wrk")
    R[names,$k,healthrps]=$(awk '/Requests\/sec:/ { printf "%.0f", $2 }' "$WORK/health-names-$k.wrk")
    R[names,$k,during]=$(grep -c . "$WORK/names-done")

    # Memory: 16 clients at once, then clients that ask and never read, then 60 s of rest.
    sleep 2
    R[names,$k,rss0]=$("${GEN[@]}" rss "$OZN_PID")
    R[names,$k,rss16]=$(names_rss_peak names_concurrent 16 "$url")
    R[names,$k,idlepass]=$(passes_running)
    R[names,$k,rssidle]=$(names_rss_peak taskset -c "$LOAD_A" "${GEN[@]}" hold "$OZN_HTTP" "$IDLE_CLIENTS" 10 /names)
    sleep 60
    R[names,$k,rss60]=$("${GEN[@]}" rss "$OZN_PID")
    stop_pid "$OZN_PID" && forget_pid "$OZN_PID"
  done
  stop_all
fi

# --- Sync: one pass over 10 k names against the floor of as many keep-alive POSTs ------------
if part sync; then
  SYNC_N=10000
  SYNC_CPUS=$(server_cpus 1)
  say "compare: sync: $SYNC_N names"
  start_peer "$SYNC_N" "$LOAD_B"
  start_ozn sync "$SYNC_CPUS" 1
  wait_for "$OZN_LOG" 'Cache: [0-9]+ names loaded' 120 || die "ozn did not finish a sync pass of $SYNC_N names in 120s"
  t0=$(date +%s)
  while [ "$(grep -Ec 'Cache: [0-9]+ names loaded' "$OZN_LOG")" -lt 3 ] && [ $(($(date +%s) - t0)) -lt 120 ]; do
    sleep 0.1
  done
  stop_pid "$OZN_PID" && forget_pid "$OZN_PID"
  mapfile -t PASSES < <(awk '/Syncing/ { s = $1 } /Cache: [0-9]+ names loaded/ && s { printf "%.3f\n", $1 - s; s = 0 }' "$OZN_LOG" | sort -n)
  R[sync,passes]=$(IFS=' '; echo "${PASSES[*]}")
  R[sync,ozn]=${PASSES[$((${#PASSES[@]} / 2))]}
  "${GEN[@]}" curlcfg "$SYNC_N" "http://127.0.0.1:$PEER_PORT/" "$WORK/curl.cfg"
  FLOORS=()
  for i in 1 2 3; do
    c0=$(now)
    taskset -c "$SYNC_CPUS" curl -s -K "$WORK/curl.cfg" >"$WORK/curl-$i.out" 2>&1 || true
    c1=$(now)
    FLOORS+=("$(awk -v s="$c0" -v e="$c1" 'BEGIN { printf "%.3f\n", e - s }')")
  done
  mapfile -t FLOORS < <(printf '%s\n' "${FLOORS[@]}" | sort -n)
  R[sync,floor]=${FLOORS[1]}
  R[sync,floors]="${FLOORS[*]}"
  R[sync,conns]=$(awk '{ c += $1 } END { print c + 0 }' "$WORK/curl-1.out")
  R[sync,done]=$(grep -c . "$WORK/curl-1.out")
  stop_all
fi

# --- Report -------------------------------------------------------------------------------
for transport in udp tcp; do
  part "$transport" || continue
  T=${transport^^}
  for k in "${CORE_COUNTS[@]}"; do
    o=${R[$transport,$k,ozn,qps]:-} n=${R[$transport,$k,nsd,qps]:-} kn=${R[$transport,$k,knot,qps]:-}
    if [ "$transport" = udp ]; then
      rn="$(ratio "$o" "$n" 1.2) NSD, $(ratio "$o" "$kn" 1.2) Knot"
      tgt="≥ 1.2× NSD and Knot"
    else
      rn="$(ratio "$o" "$n") NSD, $(ratio "$o" "$kn" 1.0) Knot"
      tgt="≥ 1.0× Knot"
    fi
    row "$T queries/s, $k core(s)" "$(fmt "$o")" "$(fmt "$n")" "$(fmt "$kn")" "$rn" "$tgt"
    [ "$transport" = tcp ] && row "TCP queries/s on open connections, $k core(s)" "-" \
      "$(fmt "${R[tcpopen,$k,nsd,qps]:-}")" "$(fmt "${R[tcpopen,$k,knot,qps]:-}")" \
      "$(ratio "$o" "${R[tcpopen,$k,nsd,qps]:-}") NSD, $(ratio "$o" "${R[tcpopen,$k,knot,qps]:-}") Knot (ozn at 128/conn)" ""
    row "$T lost queries, $k core(s)" "${R[$transport,$k,ozn,lost]:-}" "${R[$transport,$k,nsd,lost]:-}" \
      "${R[$transport,$k,knot,lost]:-}" "" "$([ "$transport" = udp ] && echo "(at saturation)")"
    [ "$transport" = udp ] && row "UDP lost at 80 % of that rate / mean latency ms, $k core(s)" \
      "${R[udp80,$k,ozn,lost]:-} / ${R[udp80,$k,ozn,lat]:-}" "${R[udp80,$k,nsd,lost]:-} / ${R[udp80,$k,nsd,lat]:-}" \
      "${R[udp80,$k,knot,lost]:-} / ${R[udp80,$k,knot,lat]:-}" "" "0 below saturation"
    if [ "$transport" = udp ]; then
      rl=${R[udp,$k,ref-lo,qps]:-} ra=${R[udp,$k,ref-any,qps]:-} rd=${R[udp,$k,ref-dual,qps]:-}
      row "UDP reference without DNS work, queries/s, $k core(s): 127.0.0.1 / 0.0.0.0+pktinfo / [::]+pktinfo" \
        "$(fmt "$o")" "$(fmt "$rl") / $(fmt "$ra") / $(fmt "$rd")" "" \
        "ozn $(ratio "$o" "$ra" 0.95), NSD $(ratio "$n" "$ra"), Knot $(ratio "$kn" "$ra") of 0.0.0.0+pktinfo; [::] $(ratio "$rd" "$ra") of it" \
        "ozn ≥ 0.95× 0.0.0.0+pktinfo"
      oe=$(per_cpu "$o" "${R[udp,$k,ozn,cpu]:-}" "$k")
      ae=$(per_cpu "$ra" "${R[udp,$k,ref-any,cpu]:-}" "$k")
      row "UDP queries per server CPU-second, $k core(s): ozn / 0.0.0.0+pktinfo reference" \
        "$(fmt "$oe")" "$(fmt "$ae")" "" "ozn $(ratio "$oe" "$ae") of it" ""
    fi
    row "$T mean latency ms, $k core(s)" "${R[$transport,$k,ozn,lat]:-}" "${R[$transport,$k,nsd,lat]:-}" \
      "${R[$transport,$k,knot,lat]:-}" "" ""
    oe=$(per_cpu "$o" "${R[$transport,$k,ozn,cpu]:-}" "$k")
    ne=$(per_cpu "$n" "${R[$transport,$k,nsd,cpu]:-}" "$k")
    ke=$(per_cpu "$kn" "${R[$transport,$k,knot,cpu]:-}" "$k")
    row "$T queries per server CPU-second, $k core(s)" "$(fmt "$oe")" "$(fmt "$ne")" "$(fmt "$ke")" \
      "$(ratio "$oe" "$ne") NSD, $(ratio "$oe" "$ke") Knot" ""
    row "$T server CPU / 2nd client adds, $k core(s)" \
      "${R[$transport,$k,ozn,cpu]:-} % / $(pair_text "${R[$transport,$k,ozn,pair]:-}")" \
      "${R[$transport,$k,nsd,cpu]:-} % / $(pair_text "${R[$transport,$k,nsd,pair]:-}")" \
      "${R[$transport,$k,knot,cpu]:-} % / $(pair_text "${R[$transport,$k,knot,pair]:-}")" "" "saturated: ~100 % / ~0 %"
  done
done
part tcp && note "TCP: ozn closes every connection after 128 messages, and dnsperf -m tcp does not survive that (it stops with \"failed to receive packet: Bad file descriptor\"; with -O num-queries-per-conn it stalls on every reconnect, 8-10 k queries/s against NSD or Knot). The TCP rows therefore come from tcpq (scripts/bench.d/lib/tcpq.c), the same client for every server: 128 queries per connection, 8 in flight, then close and reconnect; \"open\" is tcpq on connections that stay open (not possible against ozn)."
if part http; then
  for k in "${CORE_COUNTS[@]}"; do
    o=${R[http,$k,ozn,rps]:-} g=${R[http,$k,nginx,rps]:-}
    row "/resolve requests/s, $k core(s)" "$(fmt "$o")" "" "$(fmt "$g") (nginx)" "$(ratio "$o" "$g" 0.9) nginx" "≥ 0.9× nginx"
    row "/resolve mean latency ms, $k core(s)" "${R[http,$k,ozn,lat]:-}" "" "${R[http,$k,nginx,lat]:-}" "" ""
    oe=$(per_cpu "$o" "${R[http,$k,ozn,cpu]:-}" "$k")
    ge=$(per_cpu "$g" "${R[http,$k,nginx,cpu]:-}" "$k")
    row "/resolve requests per server CPU-second, $k core(s)" "$(fmt "$oe")" "" "$(fmt "$ge")" "$(ratio "$oe" "$ge") nginx" ""
    row "/resolve server CPU / 2nd wrk adds, $k core(s)" \
      "${R[http,$k,ozn,cpu]:-} % / $(pair_text "${R[http,$k,ozn,pair]:-}")" "" \
      "${R[http,$k,nginx,cpu]:-} % / $(pair_text "${R[http,$k,nginx,pair]:-}")" "" "saturated: ~100 % / ~0 %"
    [ "${R[http,$k,ozn,err]:-0}${R[http,$k,nginx,err]:-0}" = 00 ] ||
      note "HTTP $k core(s): errors or non-2xx replies: ozn ${R[http,$k,ozn,err]:-0}, nginx ${R[http,$k,nginx,err]:-0}."
  done
fi
if part rrl; then
  for k in "${CORE_COUNTS[@]}"; do
    on=${R[rrl,$k,on]:-} off=${R[rrl,$k,off]:-}
    row "UDP queries/s, RRL_RATE=$RRL_NEVER (never reached), $k core(s)" \
      "$(fmt "$on") (lost ${R[rrl,$k,on,lost]:-})" "" "" \
      "$(ratio "$on" "$off" 0.95) off ($(fmt "$off"), lost ${R[rrl,$k,off,lost]:-})" "≥ 0.95× off"
    on=$(per_cpu "$on" "${R[rrl,$k,on,cpu]:-}" "$k")
    off=$(per_cpu "$off" "${R[rrl,$k,off,cpu]:-}" "$k")
    row "UDP queries per server CPU-second, RRL_RATE=$RRL_NEVER, $k core(s)" "$(fmt "$on")" "" "" \
      "$(ratio "$on" "$off") off ($(fmt "$off"))" ""
  done
fi
if part dnstap; then
  on=${R[dnstap,on,qps]:-} off=${R[dnstap,off,qps]:-}
  row "UDP queries/s, DNSTAP_SOCKET set, fstrm_capture reading, 1 core" \
    "$(fmt "$on") (lost ${R[dnstap,on,lost]:-})" "" "" \
    "$(ratio "$on" "$off" 0.85) off ($(fmt "$off"), lost ${R[dnstap,off,lost]:-}); by round ${R[dnstap,rounds]:-}" "≥ 0.85× off"
  oe=$(per_cpu "$on" "${R[dnstap,on,cpu]:-}" 1)
  fe=$(per_cpu "$off" "${R[dnstap,off,cpu]:-}" 1)
  row "UDP queries per server CPU-second, DNSTAP_SOCKET set, 1 core" "$(fmt "$oe")" "" "" \
    "$(ratio "$oe" "$fe") off ($(fmt "$fe"))" ""
  row "dnstap messages written / dropped during the loads" \
    "$(fmt "${R[dnstap,written]:-}") / $(fmt "${R[dnstap,dropped]:-}")" "" "" "" "answers never wait; drops counted"
  note "dnstap: $DNSTAP_ROUNDS interleaved rounds (order flipped each round), ${SECS}s per load; queries/s with dnstap on: ${R[dnstap,on,qps,all]:-}, off: ${R[dnstap,off,qps,all]:-}; server CPU on: ${R[dnstap,on,cpu,all]:-} %, off: ${R[dnstap,off,cpu,all]:-} %. Both with METRICS_PORT set; the one with dnstap answered ${R[dnstap,queries]:-?} UDP queries in all and its sink wrote ${R[dnstap,written]:-?} messages (2 per answered query) during the loads. fstrm_capture on CPU $LOAD_B, writing to /dev/null."
fi
if part scale; then
  empty_rss=${R[scale,0,rss]:-}
  a1k=${R[scale,1000,a]:-}
  for n in "${SIZES[@]}"; do
    if [ -n "${R[scale,$n,timeout]:-}" ]; then
      row "A queries/s, $(fmtk "$n") names" "sync not done in ${BOUND}s" "" "" "" ""
      continue
    fi
    tgt="" rt=""
    [ "$n" = 1000000 ] && tgt="≥ 0.9× at 1 k" && rt="$(ratio "${R[scale,$n,a]:-}" "$a1k" 0.9) 1 k"
    row "A queries/s, $(fmtk "$n") names, 1 core" "$(fmt "${R[scale,$n,a]:-}") (lost ${R[scale,$n,alost]:-})" "" "" "$rt" "$tgt"
    if [ -n "${R[scale,$n,ptr]:-}" ]; then
      tgt=""
      [ "$n" = 100000 ] && tgt="≥ 0.5× A"
      row "PTR queries/s, $(fmtk "$n") names, 1 core" "$(fmt "${R[scale,$n,ptr]:-}") (lost ${R[scale,$n,ptrlost]:-})" "" "" \
        "$(ratio "${R[scale,$n,ptr]:-}" "${R[scale,$n,a]:-}" "$([ "$n" = 100000 ] && echo 0.5)") A" "$tgt"
    fi
    per=$(awk -v r="${R[scale,$n,rss]:-}" -v b="$empty_rss" -v n="$n" 'BEGIN { if (r != "" && b != "") printf "%.0f", (r - b) / n }')
    tgt=""
    rt=""
    if [ "$n" = 100000 ]; then
      tgt="≤ 200 B/name"
      rt=$(awk -v p="$per" 'BEGIN { if (p != "") printf "%s B/name%s\n", p, (p <= 200 ? " (met)" : " (missed)") }')
    elif [ "$n" = 1000000 ]; then
      tgt="≤ 300 MiB"
      rt=$(awk -v r="${R[scale,$n,rss]:-}" 'BEGIN { if (r != "") printf "%.0f MiB%s\n", r / 1048576, (r <= 300 * 1048576 ? " (met)" : " (missed)") }')
    fi
    row "RSS MiB, $(fmtk "$n") names (B/name above empty)" \
      "$(awk -v r="${R[scale,$n,rss]:-0}" 'BEGIN { printf "%.1f", r / 1048576 }') (${per:-?})" "" "" "$rt" "$tgt"
    if [ -n "${R[scale,$n,rss3]:-}" ]; then
      per3=$(awk -v r="${R[scale,$n,rss3]}" -v b="$empty_rss" -v n="$n" 'BEGIN { if (b != "") printf "%.0f", (r - b) / n }')
      row "RSS MiB, $(fmtk "$n") names, after three passes that replace every record (B/name above empty)" \
        "$(awk -v r="${R[scale,$n,rss3]}" 'BEGIN { printf "%.1f", r / 1048576 }') (${per3:-?})" "" "" \
        "$(awk -v p="$per3" 'BEGIN { if (p != "") printf "%s B/name%s\n", p, (p <= 200 ? " (met)" : " (missed)") }')" "≤ 200 B/name"
    fi
    if [ -n "${R[scale,$n,floor]:-}" ]; then
      row "first sync pass, $(fmtk "$n") names, s (start to loaded)" "${R[scale,$n,sync]:-} (${R[scale,$n,ready]:-})" "" \
        "${R[scale,$n,floor]} (curl floor)" \
        "$(ratio "${R[scale,$n,sync]:-}" "${R[scale,$n,floor]}") floor$(awk -v a="${R[scale,$n,sync]:-}" -v b="${R[scale,$n,floor]}" 'BEGIN { if (a != "" && b > 0) print (a <= 1.1 * b ? " (met)" : " (missed)") }')" \
        "≤ 1.1× curl floor"
    else
      row "sync pass, $(fmtk "$n") names, s (start to loaded)" "${R[scale,$n,sync]:-} (${R[scale,$n,ready]:-})" "" "" "" \
        "$([ "$n" = 1000000 ] && echo "≤ ${BOUND}s bound")"
    fi
  done
  [ -n "$empty_rss" ] && note "Scale: RSS of ozn with an empty cache (the demo peer serving no names) is $(awk -v r="$empty_rss" 'BEGIN { printf "%.1f", r / 1048576 }') MiB; RSS is read after the first pass, before any load. ozn on 1 core, A and PTR loads from one dnsperf."
fi
if part names; then
  body=${R[names,size]:-}
  mib() { awk -v r="$1" 'BEGIN { if (r != "") printf "%.1f", r / 1048576; else print "-" }'; }
  st=${R[names,small,time]:-}
  row "/names whole body, 100 k names (${R[names,small,size]:-?} bytes), s, 1 core" "$st" "" "" \
    "$(awk -v t="$st" 'BEGIN { if (t != "" && t != "-") print (t <= 0.06 ? "met" : "missed") }')" "≤ 0.06 s"
  for k in "${CORE_COUNTS[@]}"; do
    pass=$([ "${R[names,$k,pass]:-0}" -gt 0 ] && echo "pass running" || echo "no pass")
    t=${R[names,$k,time]:-}
    row "/names whole body, $(fmtk "$NAMES_BIG") names ($(mib "$body") MiB), s, $k core(s), $pass" "$t" "" "" \
      "$(awk -v t="$t" 'BEGIN { if (t != "" && t != "-") print (t <= 0.5 ? "met" : "missed") }')" "≤ 0.5 s"
    p=${R[names,$k,p99]:-}
    row "/health p99 ms on other connections while /names at $(fmtk "$NAMES_BIG") is answered, $k core(s) (alone)" \
      "$p (${R[names,$k,alone]:-})" "" "" \
      "$(awk -v t="$p" 'BEGIN { if (t != "") print (t <= 10 ? "met" : "missed") }'); ${R[names,$k,healthrps]:-?} /health/s beside ${R[names,$k,during]:-?} bodies" "≤ 10 ms"
    r0=${R[names,$k,rss0]:-}
    for what in rss16 rssidle; do
      label="16 concurrent /names"
      [ "$what" = rssidle ] && label="$IDLE_CLIENTS /names clients that never read ($([ "${R[names,$k,idlepass]:-0}" -gt 0 ] && echo "pass running" || echo "no pass"))"
      peak=${R[names,$k,$what]:-}
      rise=$(awk -v a="$peak" -v b="$r0" 'BEGIN { if (a != "" && b != "") print a - b }')
      row "RSS rise MiB, $label, $(fmtk "$NAMES_BIG") names, $k core(s)" "$(mib "$rise") (from $(mib "$r0"))" "" "" \
        "$(awk -v r="$rise" -v b="$body" 'BEGIN { if (r != "" && b != "") print (r <= b ? "met" : "missed") }')" "≤ one body"
    done
    r60=${R[names,$k,rss60]:-}
    row "RSS 60 s after, MiB, $(fmtk "$NAMES_BIG") names, $k core(s)" "$(mib "$r60") (before $(mib "$r0"))" "" "" \
      "$(ratio "$r60" "$r0") before$(awk -v a="$r60" -v b="$r0" 'BEGIN { if (a != "" && b > 0) print (a <= 1.15 * b && a >= 0.85 * b ? " (met)" : " (missed)") }')" "within 15 %"
  done
  note "/names: bodies read by curl on CPU $LOAD_A, median of $NAMES_FETCHES; /health by wrk (1 thread, 4 connections, ${SECS}s) alone and while two curl loops fetch /names back to back; RSS peaks sampled every 10 ms from /proc; never-reading clients hold a 4 KiB receive buffer for 10 s. At 1 M names the first core count runs with no pass (CHECK_INTERVAL=3600), the others with passes back to back (CHECK_INTERVAL=1)."
fi
if part sync; then
  row "sync pass of 10 k names, s (median of ${#PASSES[@]})" "${R[sync,ozn]:-}" "" "${R[sync,floor]:-} (curl floor)" \
    "$(ratio "${R[sync,ozn]:-}" "${R[sync,floor]:-}") floor$(awk -v a="${R[sync,ozn]:-}" -v b="${R[sync,floor]:-}" 'BEGIN { if (b > 0) print (a <= 1.5 * b ? " (met)" : " (missed)") }')" \
    "≤ 1.5× curl floor"
  note "Sync: ozn passes ${R[sync,passes]:-} s (\"Syncing\" to \"Cache:\" line, stamped on arrival); curl floor ${R[sync,floors]:-} s for ${R[sync,done]:-?} sequential POSTs from one curl process over ${R[sync,conns]:-?} connection(s)."
fi

{
  echo "## ozn side by side (NSD $(nsd -v 2>&1 | sed -n 's/^NSD version //p' | head -1), Knot $(knotd -V 2>&1 | awk '{ print $NF; exit }'), nginx $(nginx -v 2>&1 | sed 's|.*/||'))"
  echo
  echo "$NAMES names (A, AAAA, TXT each), queries 70 % A, 10 % AAAA, 10 % TXT, 10 % NXDOMAIN; ${SECS}s per load; servers pinned to CPU $(server_cpus "$MAXCORES") (first 1 or $MAXCORES), worker count = core count; dnsperf/tcpq/wrk on CPU $LOAD_A; load average (1, 5, 15 min) $LOAD_START at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
  echo
  echo "| measurement | ozn | NSD | Knot/nginx | ratio | target |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${ROWS[@]}"
  echo
  echo "Saturation: \"server CPU\" is the server's user+system time (/proc/PID/stat, process tree) over the run divided by its core count; \"2nd … adds\" is how much more a second, concurrent client on CPU $LOAD_B obtained in total (near 0 % means the server, not the client, was the limit)."
  echo "\"Per server CPU-second\" divides the rate by the CPU time the server got: on a machine where other work shares the server's CPUs (server CPU well below 100 %), it is the steadier figure."
  [ "${#NOTES[@]}" -eq 0 ] || printf '%s\n' "${NOTES[@]}"
  if part udp || part tcp; then
    part udp && echo "- UDP reference (scripts/bench.d/lib/udpref.c): recvmmsg of up to 32 datagrams, QR and AA set, one fixed A record appended, sendmmsg of the batch; one socket read by as many threads as cores, pinned like the servers; on 127.0.0.1 without control messages, on 0.0.0.0 with IP_PKTINFO, and on dual-stack [::] with IPV6_RECVPKTINFO. Rates are medians of $UDP_ROUNDS interleaved rounds."
    echo "- Peers: NSD with server-count = cores, reuseport, minimal-responses, rate limiting off; Knot with udp-, tcp- and background-workers = cores (UDP reuseport by default); both listen on 127.0.0.1 only. ozn listens on every address (an IPv6-only and an IPv4 UDP socket on one port, replies sent from the address asked) as it is built to."
  fi
  [ -z "${R[http,size]:-}" ] || echo "- HTTP: /resolve hit of ${R[http,size]} bytes, application/json; nginx serves the same bytes from a file; wrk keep-alive."
  echo
} | tee -a "${BENCH_OUT:-/dev/null}"
