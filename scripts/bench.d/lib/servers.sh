# Servers for the side-by-side benchmark: each runs from its own config in a temp dir, on a free
# port, as the current user, and is stopped by pid when the run ends (also on failure or Ctrl-C).
# shellcheck shell=bash

LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
GEN=(python3 "$LIB/gen.py")

# The work folder, stopping by pid and free ports are the end-to-end tests' own (their pids is
# everything started here, in order); BENCH_KEEP keeps the folder.
. "$ROOT/tests/e2e/lib.sh"
WORK="$work"
KEEP_WORK="${BENCH_KEEP:-}"

# forget_pid PID: drops a pid that stop_pid has already handled.
forget_pid() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[$i]}"; done
  pids=()
}

die() {
  say "compare: $*"
  exit 1
}

now() { date +%s.%N; }

# wait_dns PORT SECONDS: waits until something answers DNS on 127.0.0.1:PORT.
wait_dns() {
  local port="$1" limit="$2" t0
  t0=$(date +%s)
  until dig @127.0.0.1 -p "$port" +time=1 +tries=1 qova. SOA >/dev/null 2>&1; do
    [ $(($(date +%s) - t0)) -lt "$limit" ] || return 1
    sleep 0.1
  done
}

wait_http() {
  local url="$1" limit="$2" t0
  t0=$(date +%s)
  until curl -s -o /dev/null --max-time 1 "$url"; do
    [ $(($(date +%s) - t0)) -lt "$limit" ] || return 1
    sleep 0.1
  done
}

# start_peer N CPUS: the demo peer serving N generated names; sets PEER_PID and PEER_PORT.
start_peer() {
  local n="$1" cpus="$2"
  PEER_PORT=$(free_port)
  taskset -c "$cpus" "${PEER_BIN:?}" --port "$PEER_PORT" --generate "$n" >"$WORK/peer-$n.log" 2>&1 &
  PEER_PID=$!
  pids+=("$PEER_PID")
  wait_for "$WORK/peer-$n.log" 'listening' 60 || die "demo peer did not start: $(cat "$WORK/peer-$n.log")"
}

# start_ozn TAG CPUS CHECK_INTERVAL: ozn pointed at the running demo peer, every output line
# stamped with the wall time on arrival; sets OZN_PID, OZN_DNS, OZN_HTTP, OZN_LOG.
start_ozn() {
  local tag="$1" cpus="$2" interval="$3"
  OZN_DNS=$(free_port)
  OZN_HTTP=$(free_port)
  OZN_LOG="$WORK/ozn-$tag.log"
  local fifo="$WORK/ozn-$tag.fifo"
  rm -f "$fifo"
  mkfifo "$fifo"
  "${GEN[@]}" stamp "$fifo" "$OZN_LOG" & # ends when ozn's output closes
  pids+=("$!")
  DAEMON_URL="http://127.0.0.1:$PEER_PORT" HSD_URL="http://127.0.0.1:$PEER_PORT/" \
    DNS_PORT="$OZN_DNS" HTTP_PORT="$OZN_HTTP" CHECK_INTERVAL="$interval" \
    taskset -c "$cpus" "$OZN_BIN" >"$fifo" 2>&1 &
  OZN_PID=$!
  pids+=("$OZN_PID")
}

# ozn_wait_ready SECONDS: waits for the first sync pass and the HTTP listener.
ozn_wait_ready() {
  wait_for "$OZN_LOG" 'Cache: [0-9]+ names loaded' "$1" || return 1
  wait_http "http://127.0.0.1:$OZN_HTTP/health" 20 || return 1
}

# start_nsd CORES CPUS ZONEFILE: sets NSD_PID and NSD_PORT.
start_nsd() {
  local cores="$1" cpus="$2" zone="$3" dir="$WORK/nsd-$1"
  mkdir -p "$dir"
  NSD_PORT=$(free_port)
  cat >"$dir/nsd.conf" <<EOF
server:
  ip-address: 127.0.0.1
  port: $NSD_PORT
  server-count: $cores
  reuseport: yes
  username: ""
  chroot: ""
  zonesdir: "$dir"
  database: ""
  pidfile: "$dir/nsd.pid"
  xfrdfile: "$dir/xfrd.state"
  zonelistfile: "$dir/zone.list"
  logfile: "$dir/nsd.log"
  verbosity: 0
  hide-version: yes
  minimal-responses: yes
  rrl-ratelimit: 0
  rrl-whitelist-ratelimit: 0
remote-control:
  control-enable: no
zone:
  name: "qova."
  zonefile: "$zone"
EOF
  nsd-checkconf "$dir/nsd.conf" || die "nsd config rejected"
  taskset -c "$cpus" nsd -d -c "$dir/nsd.conf" >"$dir/stdout.log" 2>&1 &
  NSD_PID=$!
  pids+=("$NSD_PID")
  wait_dns "$NSD_PORT" 30 || die "nsd did not answer: $(cat "$dir/nsd.log" "$dir/stdout.log" 2>/dev/null)"
}

# start_knot CORES CPUS ZONEFILE: sets KNOT_PID and KNOT_PORT.
start_knot() {
  local cores="$1" cpus="$2" zone="$3" dir="$WORK/knot-$1"
  mkdir -p "$dir/db"
  KNOT_PORT=$(free_port)
  cat >"$dir/knot.conf" <<EOF
server:
    rundir: "$dir"
    listen: 127.0.0.1@$KNOT_PORT
    udp-workers: $cores
    tcp-workers: $cores
    background-workers: $cores
database:
    storage: "$dir/db"
log:
  - target: stderr
    any: error
zone:
  - domain: qova.
    file: "$zone"
    zonefile-sync: -1
    zonefile-load: whole
    journal-content: none
EOF
  knotc -c "$dir/knot.conf" conf-check >/dev/null || die "knot config rejected"
  taskset -c "$cpus" knotd -c "$dir/knot.conf" >"$dir/knot.log" 2>&1 &
  KNOT_PID=$!
  pids+=("$KNOT_PID")
  wait_dns "$KNOT_PORT" 30 || die "knotd did not answer: $(cat "$dir/knot.log")"
}

# start_nginx CORES CPUS BODYFILE: /resolve answers BODYFILE as application/json, keep-alive
# without a request limit (as ozn); sets NGINX_PID and NGINX_PORT.
start_nginx() {
  local cores="$1" cpus="$2" body="$3" dir="$WORK/nginx-$1" user=""
  mkdir -p "$dir/tmp"
  NGINX_PORT=$(free_port)
  # Workers of a root master would drop to nobody and lose access to the temp dir.
  [ "$(id -u)" -eq 0 ] && user="user root root;"
  cat >"$dir/nginx.conf" <<EOF
$user
daemon off;
master_process on;
worker_processes $cores;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  open_file_cache max=16;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /resolve {
      types { }
      default_type application/json;
      alias $body;
    }
  }
}
EOF
  taskset -c "$cpus" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/stdout.log" 2>&1 &
  NGINX_PID=$!
  pids+=("$NGINX_PID")
  wait_http "http://127.0.0.1:$NGINX_PORT/resolve" 20 ||
    die "nginx did not start: $(cat "$dir/error.log" "$dir/stdout.log" 2>/dev/null)"
}

# start_udpref BIND THREADS CPUS: the UDP reference server (lib/udpref.c, built at $UDPREF) on
# 127.0.0.1 ("lo"), 0.0.0.0 with IP_PKTINFO ("any") or dual-stack [::] with pktinfo ("dual");
# sets REF_PID and REF_PORT.
start_udpref() {
  local bind="$1" threads="$2" cpus="$3"
  REF_PORT=$(free_port)
  taskset -c "$cpus" "${UDPREF:?}" -p "$REF_PORT" -b "$bind" -T "$threads" >"$WORK/udpref-$bind.log" 2>&1 &
  REF_PID=$!
  pids+=("$REF_PID")
  wait_dns "$REF_PORT" 10 || die "udpref ($bind) did not answer: $(cat "$WORK/udpref-$bind.log")"
}
