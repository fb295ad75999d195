#!/usr/bin/env bash
# dnstap on the built binary, with the demo peer and Debian's fstrm_capture as the reader: the
# setting checked at start; no reader yet, so answers go on and every message is dropped and
# counted on /metrics; the reader comes and is found; then UDP and TCP queries (IPv4 and IPv6, to
# several local addresses, a reply too large for a datagram, a burst past the rate limit) appear
# in the captured file as AUTH_QUERY and AUTH_RESPONSE with the client's and the server's
# addresses, the replies exactly as the clients got them (truncated, slipped, or missing when
# dropped by the rate limit); a stop sends what is queued. The file is read by kdig -G and by
# dnstap_print (the test decoder).
#   dnstap_test.sh OZN DEMOPEER DATAFILE DNSTAP_PRINT
. "$(dirname "$0")/lib.sh"
OZN="$1"
PEER="$2"
DATA="$3"
PRINT="$4"
for tool in fstrm_capture kdig dig curl python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

# The setting: a blank or over-long path stops ozn at start, a socket not there yet is fine.
long="/tmp/$(printf 's%.0s' $(seq 1 104))"
for bad in "   " "$long"; do
  out=$(env -i PATH="$PATH" DNSTAP_SOCKET="$bad" "$OZN" --check 2>&1)
  rc=$?
  [ "$rc" = 2 ] || fail "DNSTAP_SOCKET=\"$bad\": status $rc, want 2: $out"
  [ "$out" = "ozn: DNSTAP_SOCKET must be a Unix socket path of 1 to 107 bytes, got \"$bad\"" ] ||
    fail "DNSTAP_SOCKET=\"$bad\": $out"
done
env -i PATH="$PATH" DNSTAP_SOCKET="$work/nobody-here.sock" "$OZN" --check >"$work/check.log" 2>&1 ||
  fail "ozn --check with a socket not there yet: $(cat "$work/check.log")"

# The demo names and "bigx", whose TXT reply (65,510 bytes) no IPv4 datagram carries.
python3 - "$DATA" "$work/names.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
doc["aliases"].append({"alias": "bigx", "address": "BIGX", "comment": ""})
doc["records"]["bigx"] = {"records": [{"type": "TXT", "txt": ["x" * 255] * 255 + ["x" * 181]}]}
json.dump(doc, open(sys.argv[2], "w"))
PY
peer="$(free_port)"
"$PEER" --port "$peer" --data "$work/names.json" >"$work/peer.log" 2>&1 &
pids+=($!)
wait_for "$work/peer.log" listening 20 || fail "demo peer did not start"

sock="$work/tap.sock"
dns="$(free_port)" http="$(free_port)" m="$(free_port)"
env -i PATH="$PATH" HOME="$work" DNS_PORT="$dns" HTTP_PORT="$http" METRICS_PORT="$m" \
  CHECK_INTERVAL=3600 RRL_RATE=3 RRL_SLIP=2 DNSTAP_SOCKET="$sock" \
  DAEMON_URL="http://127.0.0.1:$peer" HSD_URL="http://127.0.0.1:$peer/" \
  "$OZN" >"$work/ozn.log" 2>&1 &
ozn=$!
pids+=("$ozn")
wait_for "$work/ozn.log" "^HTTP API listening on :$http\$" 30 "$ozn" || fail "no HTTP line"
grep -qx "dnstap: logging DNS queries and replies to $sock" "$work/ozn.log" || fail "no dnstap line"
wait_tcp "$dns" 10 || fail "DNS over TCP does not listen"

metric() {
  curl -s "http://127.0.0.1:$m/metrics" | awk -v k="$1" '$1 == k { print $2; f = 1 } END { if (!f) print "none" }'
}
# Each client below asks from a /24 of its own, so the rate limit (3 a second) meets the burst
# alone; TCP is never limited.
digq() { dig -p "$dns" +time=2 +tries=1 "$@"; }

# No reader: answered all the same, and both messages of each exchange dropped and counted.
[ "$(digq @127.0.0.1 -b 127.0.4.1 +short belvix.qova A)" = 192.0.2.20 ] || fail "UDP without a reader"
[ "$(digq @127.0.0.1 +tcp +short belvix.qova A)" = 192.0.2.20 ] || fail "TCP without a reader"
[ "$(metric ozn_dnstap_dropped_total)" = 4 ] ||
  fail "without a reader: ozn_dnstap_dropped_total is $(metric ozn_dnstap_dropped_total), want 4"
[ "$(metric ozn_dnstap_written_total)" = 0 ] || fail "without a reader: something was written"

# The reader comes: found within the reconnect interval (1 s); TCP probes until one is written.
fstrm_capture -d -d -d -d -t protobuf:dnstap.Dnstap -u "$sock" -w "$work/tap.fstrm" \
  >"$work/capture.log" 2>&1 &
capture=$!
pids+=("$capture")
for ((i = 0; i < 50; i++)); do
  digq @127.0.0.1 +tcp +short probe.qova A >/dev/null
  [ "$(metric ozn_dnstap_written_total)" != 0 ] && break
  sleep 0.1
done
[ "$(metric ozn_dnstap_written_total)" != 0 ] || fail "the reader was not found in 5 s"
# From here on the reader keeps up: nothing more is dropped.
dropped=$(metric ozn_dnstap_dropped_total)

v6=0
if python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1",0))' 2>/dev/null; then v6=1; fi
# UDP to two local addresses (the server's address is the one asked), the reply too large for a
# datagram (TC=1, +ignore: no retry over TCP); TCP to a third address and the large reply whole.
[ "$(digq @127.0.0.1 -b 127.0.1.1 +short belvix.qova A)" = 192.0.2.20 ] || fail "UDP A"
[ "$(digq @127.0.0.2 -b 127.0.2.1 +short belvix.qova A)" = 192.0.2.20 ] || fail "UDP A to 127.0.0.2"
digq @127.0.0.1 -b 127.0.3.1 +ignore bigx.qova TXT | grep -q 'flags: qr aa tc' || fail "bigx over UDP"
[ "$(digq @127.0.0.3 +tcp +short belvix.qova AAAA)" = 2001:db8::20 ] || fail "TCP AAAA to 127.0.0.3"
digq @127.0.0.1 +tcp bigx.qova TXT | grep -q 'MSG SIZE  rcvd: 65510' || fail "bigx over TCP"
if [ "$v6" = 1 ]; then
  [ "$(digq @::1 +short belvix.qova A)" = 192.0.2.20 ] || fail "UDP A over IPv6"
  [ "$(digq @::1 +tcp +short belvix.qova AAAA)" = 2001:db8::20 ] || fail "TCP AAAA over IPv6"
fi
# The burst: 12 queries at once from 127.0.9.1, 3 answered whole, then every second limited
# reply slipped (TC=1) and the others dropped. The client notes what it got: "ID TC" per reply.
python3 - "$dns" >"$work/burst.txt" <<'PY' || fail "burst client: $(cat "$work/burst.txt")"
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.9.1", 0))
wire = b"\x06belvix\x04qova\x00" + struct.pack(">HH", 1, 1)
for qid in range(9000, 9012):
    s.sendto(struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + wire, ("127.0.0.1", int(sys.argv[1])))
s.settimeout(1)
try:
    while True:
        data, _ = s.recvfrom(4096)
        print(struct.unpack(">H", data[:2])[0], (data[2] >> 1) & 1)
except socket.timeout:
    pass
PY
got=$(wc -l <"$work/burst.txt")
slipped=$(awk '$2 == 1' "$work/burst.txt" | wc -l)
{ [ "$got" -lt 12 ] && [ "$got" -ge 4 ] && [ "$slipped" -ge 1 ]; } ||
  fail "burst: $got replies, $slipped slipped, want 3 whole and about half the rest slipped: $(cat "$work/burst.txt")"

# The figures, as Prometheus reads them.
curl -s "http://127.0.0.1:$m/metrics" >"$work/metrics.txt" || fail "scrape"
grep -q "^ozn_dnstap_dropped_total $dropped\$" "$work/metrics.txt" ||
  fail "dropped with the reader there: $(grep '^ozn_dnstap' "$work/metrics.txt"), $dropped before"
if command -v promtool >/dev/null; then
  out=$(promtool check metrics <"$work/metrics.txt" 2>&1) || fail "promtool check metrics: $out"
  [ -z "$out" ] || fail "promtool check metrics reports: $out"
fi

# A stop sends what is queued: ozn exits 0, then the reader sees the stream end.
kill -TERM "$ozn"
wait "$ozn"
rc=$?
[ "$rc" = 0 ] || fail "ozn exited $rc after SIGTERM"
wait_for "$work/capture.log" 'closing \(read [0-9]+ frames' 10 || fail "the reader did not see the stream end"
stop_pid "$capture"
"$PRINT" "$work/tap.fstrm" >"$work/tap.txt" 2>"$work/print.log" || fail "dnstap_print: $(cat "$work/print.log")"
kdig -G "$work/tap.fstrm" +qr >"$work/kdig.txt" 2>&1 || fail "kdig -G: $(head -20 "$work/kdig.txt")"

# ---- what the file holds ----
head -1 "$work/tap.txt" | grep -qx 'content-type protobuf:dnstap.Dnstap' || fail "content type: $(head -1 "$work/tap.txt")"
version=$("$OZN" --version)
frames=$(($(wc -l <"$work/tap.txt") - 1))
[ "$(grep -c " identity=$(hostname) version=${version// //}\$" "$work/tap.txt")" = "$frames" ] ||
  fail "identity or version: $(sed -n 2p "$work/tap.txt")"
written=$(grep -oE 'read [0-9]+ frames' "$work/capture.log" | awk '{ s += $2 } END { print s }')
[ "$frames" = "$written" ] || fail "$frames frames in the file, the reader read $written"

# exchange TRANSPORT CLIENT SERVER QNAME QTYPE: the one query and its one reply between CLIENT
# (an address; any port) and SERVER (address#port), with the same port and ID; prints the reply.
exchange() {
  local t="$1" c="$2" s="$3" q="$4" qt="$5" ql rl
  ql=$(awk -v t="$t" -v c="$c" -v s="$s" -v q="qname=$q" -v qt="qtype=$qt" \
    '$1 == "AUTH_QUERY" && $2 == t && index($3, c "#") == 1 && $4 == s && $10 == q && $11 == qt' "$work/tap.txt")
  rl=$(awk -v t="$t" -v c="$c" -v s="$s" -v q="qname=$q" -v qt="qtype=$qt" \
    '$1 == "AUTH_RESPONSE" && $2 == t && index($3, c "#") == 1 && $4 == s && $10 == q && $11 == qt' "$work/tap.txt")
  [ "$(echo "$ql" | grep -c .)" = 1 ] || fail "$t $q $qt from $c to $s: queries logged: '$ql'"
  [ "$(echo "$rl" | grep -c .)" = 1 ] || fail "$t $q $qt from $c to $s: replies logged: '$rl'"
  read -r _ _ qc _ qid qqr _ < <(echo "$ql")
  read -r _ _ rc _ rid rqr _ < <(echo "$rl")
  { [ "$qc" = "$rc" ] && [ "$qid" = "$rid" ] && [ "$qqr" = qr=0 ] && [ "$rqr" = qr=1 ]; } ||
    fail "$t $q: the query ($ql) and the reply ($rl) do not pair"
  echo "$rl"
}
# words LINE: the reply's flags and size, "tc=T an=N len=L".
words() { echo "$1" | awk '{ print $7, $9, $12 }'; }

r=$(exchange UDP 127.0.1.1 "127.0.0.1#$dns" belvix.qova. 1) || fail "$r"
[ "$(words "$r")" = "tc=0 an=1 len=56" ] || fail "UDP A reply: $r"
exchange UDP 127.0.2.1 "127.0.0.2#$dns" belvix.qova. 1 >/dev/null
# The truncated reply as it went out: the header and the question.
r=$(exchange UDP 127.0.3.1 "127.0.0.1#$dns" bigx.qova. 16) || fail "$r"
[ "$(words "$r")" = "tc=1 an=0 len=27" ] || fail "UDP bigx reply: $r"
r=$(exchange TCP 127.0.0.1 "127.0.0.3#$dns" belvix.qova. 28) || fail "$r"
[ "$(words "$r")" = "tc=0 an=1 len=68" ] || fail "TCP AAAA reply: $r"
r=$(exchange TCP 127.0.0.1 "127.0.0.1#$dns" bigx.qova. 16) || fail "$r"
[ "$(words "$r")" = "tc=0 an=1 len=65510" ] || fail "TCP bigx reply: $r"
if [ "$v6" = 1 ]; then
  exchange UDP ::1 "::1#$dns" belvix.qova. 1 >/dev/null
  exchange TCP ::1 "::1#$dns" belvix.qova. 28 >/dev/null
fi
# Before the reader: nothing of the first two exchanges.
! grep -q ' 127.0.4.1#' "$work/tap.txt" || fail "a message logged before the reader came"

# The burst: every query logged; the replies logged are those the client got, TC as it got them.
[ "$(grep -c '^AUTH_QUERY UDP 127.0.9.1#' "$work/tap.txt")" = 12 ] || fail "burst: not every query logged"
grep '^AUTH_RESPONSE UDP 127.0.9.1#' "$work/tap.txt" |
  sed -E 's/.* id=([0-9]+) qr=1 tc=([01]) .*/\1 \2/' | sort >"$work/burst-logged.txt"
sort "$work/burst.txt" >"$work/burst-got.txt"
cmp -s "$work/burst-logged.txt" "$work/burst-got.txt" ||
  fail "burst: replies logged ($(tr '\n' ' ' <"$work/burst-logged.txt")) are not those received ($(tr '\n' ' ' <"$work/burst-got.txt"))"

# Every reply has its query; kdig reads the same file.
[ "$(grep -c '^AUTH_QUERY ' "$work/tap.txt")" -ge "$(grep -c '^AUTH_RESPONSE ' "$work/tap.txt")" ] ||
  fail "more replies than queries"
[ "$(grep -c '^;; Received ' "$work/kdig.txt")" = "$(grep -c '^AUTH_QUERY ' "$work/tap.txt")" ] ||
  fail "kdig -G shows $(grep -c '^;; Received ' "$work/kdig.txt") queries"
[ "$(grep -c '^;; Sent ' "$work/kdig.txt")" = "$(grep -c '^AUTH_RESPONSE ' "$work/tap.txt")" ] ||
  fail "kdig -G shows $(grep -c '^;; Sent ' "$work/kdig.txt") replies"
for want in "From 127.0.1.1@" "To 127.0.1.1@" "(UDP)" "(TCP)" "bigx.qova." "belvix.qova.*192.0.2.20"; do
  grep -qE -- "$want" "$work/kdig.txt" || fail "kdig -G: no '$want'"
done
echo "ok: $frames messages ($got of 12 burst replies, $slipped slipped), IPv6 $([ "$v6" = 1 ] && echo too || echo not here)"
