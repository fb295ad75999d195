#!/usr/bin/env bash
# The built binary with DNS_ADDRESSES, HTTP_ADDRESSES and METRICS_ADDRESSES: it listens on exactly
# the addresses given, answers UDP from the address asked, takes "0.0.0.0" and "::" together,
# warns and serves on without DNS on an address this host does not have, and stops at start with
# status 2 and one line on a value that is no list of addresses.
#   listen_addresses_test.sh OZN DEMOPEER DATAFILE
. "$(dirname "$0")/lib.sh"
OZN="$1"
PEER="$2"
DATA="$3"
HERE="$(cd "$(dirname "$0")" && pwd)"
DNSC=(python3 "$HERE/../support/dns_e2e_client.py")
for tool in dig curl ss python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
have_ipv6() { python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1",0))' 2>/dev/null; }

peer="$(free_port)"
"$PEER" --port "$peer" --data "$DATA" >"$work/peer.log" 2>&1 &
pids+=($!)
wait_for "$work/peer.log" listening 20 || fail "demo peer did not start"
# start_ozn NAME VAR=VALUE...: sets pid; waits for the HTTP line.
start_ozn() {
  local name="$1"
  shift
  env -i PATH="$PATH" HOME="$work" CHECK_INTERVAL=3600 \
    DAEMON_URL="http://127.0.0.1:$peer" HSD_URL="http://127.0.0.1:$peer/" "$@" \
    "$OZN" >"$work/$name.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_for "$work/$name.log" '^HTTP API listening on ' 30 "$pid" || fail "$name: no HTTP line"
}
# sockets KIND PID: the local addresses PID listens on (tcp or udp), sorted.
sockets() { ss -Hn"${1:0:1}"lp | grep "pid=$2," | awk '{print $4}' | sort | tr '\n' ' '; }

# --- Two loopback addresses for DNS, one for HTTP and metrics.
dns="$(free_port)" http="$(free_port)" metrics="$(free_port)"
start_ozn two DNS_PORT="$dns" HTTP_PORT="$http" METRICS_PORT="$metrics" \
  DNS_ADDRESSES="127.0.0.1, 127.0.0.2" HTTP_ADDRESSES=127.0.0.1 METRICS_ADDRESSES=127.0.0.1
wait_tcp "$dns" 10 || fail "two: DNS over TCP does not listen"
for line in "Metrics listening on 127.0.0.1:$metrics" "HTTP API listening on 127.0.0.1:$http"; do
  grep -qx "$line" "$work/two.log" || fail "two: no line [$line]"
done
for a in 127.0.0.1 127.0.0.2; do
  for t in UDP TCP; do
    grep -qE "^\[[0-9:]{8}\] DNS server listening on $a:$dns \($t\)\$" "$work/two.log" ||
      fail "two: no $t line for $a"
  done
done
sleep 0.3
want="127.0.0.1:$dns 127.0.0.1:$http 127.0.0.1:$metrics 127.0.0.2:$dns "
want=$(echo "$want" | tr ' ' '\n' | grep . | sort | tr '\n' ' ')
[ "$(sockets tcp "$pid")" = "$want" ] || fail "two: TCP sockets [$(sockets tcp "$pid")], want [$want]"
want="127.0.0.1:$dns 127.0.0.2:$dns "
[ "$(sockets udp "$pid")" = "$want" ] || fail "two: UDP sockets [$(sockets udp "$pid")], want [$want]"
for a in 127.0.0.1 127.0.0.2; do
  got=$(dig @"$a" -p "$dns" +time=2 +tries=1 +short belvix.qova A)
  [ "$got" = 192.0.2.20 ] || fail "two: UDP on $a: [$got]"
  got=$(dig @"$a" -p "$dns" +tcp +time=2 +tries=1 +short belvix.qova A)
  [ "$got" = 192.0.2.20 ] || fail "two: TCP on $a: [$got]"
  out=$("${DNSC[@]}" source "$dns" "$a") || fail "two: the reply to $a: $out"
done
dig @127.0.0.3 -p "$dns" +time=1 +tries=1 +short belvix.qova A >/dev/null && fail "two: answered on 127.0.0.3"
curl -s -o /dev/null "http://127.0.0.2:$http/health" && fail "two: HTTP answered on 127.0.0.2"
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http/health")
[ "$code" = 200 ] || fail "two: /health on 127.0.0.1 answers $code"
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$metrics/metrics")
[ "$code" = 200 ] || fail "two: /metrics answers $code"
stop_pid "$pid"

# --- "0.0.0.0" and "::" together: each family on its own socket, as with nothing set.
if have_ipv6; then
  dns="$(free_port)" http="$(free_port)"
  start_ozn wild DNS_PORT="$dns" HTTP_PORT="$http" DNS_ADDRESSES="0.0.0.0,::" HTTP_ADDRESSES="::1"
  wait_tcp "$dns" 10 || fail "wild: DNS over TCP does not listen"
  grep -q WARNING "$work/wild.log" && fail "wild: $(grep WARNING "$work/wild.log")"
  for a in 127.0.0.1 ::1; do
    got=$(dig @"$a" -p "$dns" +time=2 +tries=1 +short belvix.qova A)
    [ "$got" = 192.0.2.20 ] || fail "wild: UDP on $a: [$got]"
    got=$(dig @"$a" -p "$dns" +tcp +time=2 +tries=1 +short belvix.qova A)
    [ "$got" = 192.0.2.20 ] || fail "wild: TCP on $a: [$got]"
  done
  grep -qx "HTTP API listening on \[::1\]:$http" "$work/wild.log" || fail "wild: HTTP line"
  code=$(curl -s -g -o /dev/null -w '%{http_code}' "http://[::1]:$http/health")
  [ "$code" = 200 ] || fail "wild: /health over ::1 answers $code"
  curl -s -o /dev/null "http://127.0.0.1:$http/health" && fail "wild: HTTP answered over IPv4"
  stop_pid "$pid"
fi

# --- An address this host does not have: DNS warns for it and the others serve; HTTP serves.
dns="$(free_port)" http="$(free_port)"
start_ozn absent DNS_PORT="$dns" HTTP_PORT="$http" DNS_ADDRESSES="192.0.2.1,127.0.0.1"
wait_tcp "$dns" 10 || fail "absent: DNS over TCP on 127.0.0.1 does not listen"
grep -qx "WARNING: DNS server failed to start: dns.bind: bind 192.0.2.1:$dns failed: Cannot assign requested address" \
  "$work/absent.log" || fail "absent: warning [$(grep WARNING "$work/absent.log")]"
got=$(dig @127.0.0.1 -p "$dns" +time=2 +tries=1 +short belvix.qova A)
[ "$got" = 192.0.2.20 ] || fail "absent: UDP on 127.0.0.1: [$got]"
stop_pid "$pid"

# --- Values that are no list of addresses: one line at start, status 2.
while IFS='|' read -r var value line; do
  out=$(env -i PATH="$PATH" "$var=$value" timeout 10 "$OZN" 2>&1)
  rc=$?
  [ "$rc" = 2 ] || fail "$var=$value: exit $rc, want 2"
  [ "$out" = "$line" ] || fail "$var=$value: [$out], want [$line]"
done <<'CASES'
DNS_ADDRESSES|127.0.0.1;::1|ozn: DNS_ADDRESSES must be IPv4 or IPv6 addresses separated by commas, got "127.0.0.1;::1" in "127.0.0.1;::1"
HTTP_ADDRESSES|127.0.0.1:80|ozn: HTTP_ADDRESSES must be IPv4 or IPv6 addresses separated by commas, got "127.0.0.1:80" in "127.0.0.1:80"
METRICS_ADDRESSES|::1|ozn: METRICS_ADDRESSES is set but METRICS_PORT is not
DNS_ADDRESSES|,|ozn: DNS_ADDRESSES must be IPv4 or IPv6 addresses separated by commas, got "" in ","
CASES
echo "ok: listen addresses bound exactly, replies from the address asked, bad values refused"
