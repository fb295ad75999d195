#!/usr/bin/env bash
# Real DNS software in front of ozn: Unbound with a stub zone, and dnsdist over two replicas.
#   resolvers_test.sh OZN DEMOPEER DATAFILE
. "$(dirname "$0")/lib.sh"
OZN="$1"
PEER="$2"
DATA="$3"
for tool in unbound dnsdist dig; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

peer_port="$(free_port)"
"$PEER" --port "$peer_port" --data "$DATA" >"$work/peer.log" 2>&1 &
pids+=("$!")
wait_for "$work/peer.log" listening 10 || fail "demo peer did not start"

start_ozn() {  # start_ozn NAME DNS_PORT -> pid in last_pid
  env -i PATH="$PATH" DAEMON_URL="http://127.0.0.1:$peer_port" HSD_URL="http://127.0.0.1:$peer_port/" \
    DNS_PORT="$2" HTTP_PORT="$(free_port)" CHECK_INTERVAL=3600 "$OZN" >"$work/$1.log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
  wait_for "$work/$1.log" 'DNS server listening on .* \(UDP\)' 10 || fail "$1 did not start"
  wait_for "$work/$1.log" 'HTTP API listening' 10 || fail "$1 did not finish start-up"
}
port_a="$(free_port)"
port_b="$(free_port)"
start_ozn ozn-a "$port_a"
pid_a="$last_pid"
start_ozn ozn-b "$port_b"

# --- Unbound with stub zones for qova. and the demo names' reverse range.
ub_port="$(free_port)"
cat >"$work/unbound.conf" <<CONF
server:
    interface: 127.0.0.1
    port: $ub_port
    do-ip6: no
    do-not-query-localhost: no
    username: ""
    chroot: ""
    directory: "$work"
    pidfile: "$work/unbound.pid"
    use-syslog: no
    logfile: "$work/unbound.log"
    verbosity: 1
    module-config: "iterator"
    qname-minimisation: no
    local-zone: "2.0.192.in-addr.arpa." nodefault
stub-zone:
    name: "qova."
    stub-addr: 127.0.0.1@$port_a
stub-zone:
    name: "2.0.192.in-addr.arpa."
    stub-addr: 127.0.0.1@$port_a
CONF
unbound-checkconf "$work/unbound.conf" >/dev/null || fail "unbound config rejected"
unbound -d -c "$work/unbound.conf" >"$work/unbound-stderr.log" 2>&1 &
pids+=("$!")
ub() { dig @127.0.0.1 -p "$ub_port" +tries=3 +timeout=2 "$@"; }
for _ in $(seq 1 50); do ub qova. SOA +short >/dev/null 2>&1 && break; sleep 0.1; done

expect() {  # expect DESCRIPTION WANT GOT
  [ "$2" = "$3" ] || fail "$1: want '$2', got '$3'"
  echo "ok: $1"
}
expect "unbound A" "192.0.2.20" "$(ub belvix.qova. A +short)"
expect "unbound AAAA" "2001:db8::20" "$(ub belvix.qova. AAAA +short)"
expect "unbound TXT" '"belvix demo name" "v=demo1"' "$(ub belvix.qova. TXT +short)"
expect "unbound TXT from an alias comment" '"served from the alias comment"' \
  "$(ub tonsk.qova. TXT +short)"
expect "unbound PTR" "belvix.qova." "$(ub 20.2.0.192.in-addr.arpa. PTR +short)"

# A negative answer is cached for the SOA minimum: a second look a few seconds later comes from
# Unbound's cache, its SOA TTL counting down from 300 (ozn itself always says 300).
first="$(ub nosuch.qova. A +noall +comments +authority)"
grep -q 'status: NXDOMAIN' <<<"$first" || fail "unbound negative: $first"
ttl1="$(awk '$4 == "SOA" {print $2}' <<<"$first")"
[ "$ttl1" = "300" ] || fail "negative answer TTL $ttl1, want 300"
sleep 2
second="$(ub nosuch.qova. A +noall +comments +authority)"
grep -q 'status: NXDOMAIN' <<<"$second" || fail "unbound cached negative: $second"
ttl2="$(awk '$4 == "SOA" {print $2}' <<<"$second")"
{ [ -n "$ttl2" ] && [ "$ttl2" -lt 300 ] && [ "$ttl2" -ge 290 ]; } ||
  fail "cached negative answer TTL '$ttl2', want a count-down below 300"
echo "ok: unbound caches the negative answer (TTL $ttl1 then $ttl2)"

# --- dnsdist over both replicas: answers keep coming when one replica stops.
dd_port="$(free_port)"
cat >"$work/dnsdist.conf" <<CONF
setLocal("127.0.0.1:$dd_port")
setACL({"127.0.0.0/8"})
newServer({address="127.0.0.1:$port_a", name="ozn-a", checkName="qova.", checkType="SOA", mustResolve=true, checkInterval=1, maxCheckFailures=1})
newServer({address="127.0.0.1:$port_b", name="ozn-b", checkName="qova.", checkType="SOA", mustResolve=true, checkInterval=1, maxCheckFailures=1})
setServerPolicy(roundrobin)
CONF
dnsdist --supervised --disable-syslog -C "$work/dnsdist.conf" >"$work/dnsdist.log" 2>&1 &
pids+=("$!")
dd() { dig @127.0.0.1 -p "$dd_port" +tries=1 +timeout=1 "$@"; }
for _ in $(seq 1 50); do [ "$(dd belvix.qova. A +short 2>/dev/null)" = "192.0.2.20" ] && break; sleep 0.1; done
for i in $(seq 1 10); do
  expect "dnsdist A #$i (two replicas)" "192.0.2.20" "$(dd belvix.qova. A +short)"
done
kill "$pid_a"
wait "$pid_a" 2>/dev/null
sleep 3  # health checks mark the stopped replica down
for i in $(seq 1 10); do
  expect "dnsdist A #$i (one replica stopped)" "192.0.2.20" "$(dd belvix.qova. A +short)"
done
echo "resolvers: ok"
