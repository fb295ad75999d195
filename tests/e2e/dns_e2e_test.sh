#!/usr/bin/env bash
# The built binary's DNS side with an empty cache (both peers down): apex SOA, NXDOMAIN with SOA
# and REFUSED over UDP and TCP with dig and kdig, the reply's source address, the TCP time limits
# and message limit, and the start-up warning when the UDP port is taken.
. "$(dirname "$0")/lib.sh"
OZN="$1"
CLIENT="$(cd "$(dirname "$0")/../support" && pwd)/dns_e2e_client.py"

# start_ozn NAME DNS_PORT: runs the binary with both peers on closed ports; waits for HTTP line.
start_ozn() {
  local name="$1" dns_port="$2"
  env -i PATH="$PATH" HOME="$work" DNS_PORT="$dns_port" HTTP_PORT="$(free_port)" \
    DAEMON_URL="http://127.0.0.1:$(free_port)" HSD_URL="http://127.0.0.1:$(free_port)" \
    CHECK_INTERVAL=600 "$OZN" >"$work/$name.log" 2>&1 &
  pids+=("$!")
  wait_for "$work/$name.log" '^HTTP API listening on :' 10 || fail "$name: no HTTP listening line"
}

port="$(free_port)"
start_ozn main "$port"
for proto in UDP TCP; do
  wait_for "$work/main.log" \
    "^\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] DNS server listening on :$port \($proto\)\$" 5 ||
    fail "no $proto listening line"
done
wait_tcp "$port" 5 || fail "the TCP port does not accept"

soa_re='^qova\.[[:space:]]+300[[:space:]]+IN[[:space:]]+SOA[[:space:]]+ns1\.qova\. hostmaster\.qova\. [0-9]+ 3600 600 86400 300$'
for tool in dig kdig; do
  if [ "$tool" = dig ]; then limits=(+time=3 +tries=2); else limits=(+timeout=3 +retry=1); fi
  for transport in +notcp +tcp; do
    ask() { timeout 20 "$tool" @127.0.0.1 -p "$port" "$transport" "${limits[@]}" "$@"; }
    tag="$tool $transport"

    out="$(ask qova. SOA)"
    echo "$out" | grep -Eq 'status: NOERROR' || fail "$tag apex SOA status: $out"
    echo "$out" | grep -Eiq 'flags: qr aa( rd)?;' || fail "$tag apex SOA flags: $out"
    echo "$out" | grep -Eq 'ANSWER: 1[,;] AUTHORITY: 0' || fail "$tag apex SOA counts: $out"
    echo "$out" | grep -Eq "$soa_re" || fail "$tag apex SOA record: $out"

    out="$(ask example.qova. A)"
    echo "$out" | grep -Eq 'status: NXDOMAIN' || fail "$tag NXDOMAIN status: $out"
    echo "$out" | grep -Eq 'ANSWER: 0[,;] AUTHORITY: 1' || fail "$tag NXDOMAIN counts: $out"
    echo "$out" | grep -Eq "$soa_re" || fail "$tag NXDOMAIN SOA: $out"

    out="$(ask example.com. A)"
    echo "$out" | grep -Eq 'status: REFUSED' || fail "$tag REFUSED status: $out"
    echo "$out" | grep -Eq 'ANSWER: 0[,;] AUTHORITY: 0' || fail "$tag REFUSED counts: $out"
  done
done

for ip in 127.0.0.1 127.0.0.2; do
  python3 "$CLIENT" source "$port" "$ip" >"$work/source.log" || fail "source address for $ip"
done
if python3 -c 'import socket; s=socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind(("::1", 0))' \
  2>/dev/null; then
  python3 "$CLIENT" source "$port" ::1 >"$work/source.log" || fail "source address for ::1"
fi

python3 "$CLIENT" tcp-first-timeout "$port" >"$work/first.log" || fail "first-message timeout"
python3 "$CLIENT" tcp-idle "$port" >"$work/idle.log" || fail "idle timeout"
python3 "$CLIENT" tcp-limit "$port" >"$work/limit.log" || fail "128-message limit"

# UDP port taken: the warning, and the process goes on to the HTTP side.
busy="$(free_port)"
python3 "$CLIENT" hold-udp "$busy" 120 >"$work/hold.log" &
pids+=("$!")
wait_for "$work/hold.log" holding 5 || fail "the UDP port was not taken"
start_ozn busy "$busy"
grep -Eq "^WARNING: DNS server failed to start: dns\.bind: bind :$busy failed: .+" \
  "$work/busy.log" || fail "no bind warning"
grep -q 'DNS server listening' "$work/busy.log" && fail "a listening line after a failed bind"
kill -0 "${pids[-1]}" 2>/dev/null || fail "the process ended after the bind warning"
echo "dns e2e: ok"
