#!/usr/bin/env bash
# The built binary as dig and kdig see it: the two mends by default, the opt-in EDNS(0), NSID,
# cookies and apex name servers, the start-up checks of their settings and their counts.
#   standards_test.sh OZN DEMOPEER DATAFILE
. "$(dirname "$0")/lib.sh"
OZN="$1"
PEER="$2"
DATA="$3"
for tool in dig kdig curl python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
. "$(dirname "$0")/standards_lib.sh"

# --- The start-up checks: status 2, one line naming the variable, the secret never shown.
secret=0123456789abcdef0123456789abcdef
check_start() { # check_start WANT-IN-LINE VAR=VALUE...
  local want="$1" out rc
  shift
  out="$(env -i PATH="$PATH" DAEMON_URL=http://127.0.0.1:1 HSD_URL=http://127.0.0.1:1 \
    DNS_PORT="$(free_port)" HTTP_PORT="$(free_port)" "$@" timeout 20 "$OZN" 2>&1)"
  rc=$?
  [ "$rc" = 2 ] || fail "start with $*: status $rc, want 2: $out"
  [ "$(wc -l <<<"$out")" = 1 ] || fail "start with $*: more than one line: $out"
  grep -qF -- "$want" <<<"$out" || fail "start with $*: '$out' does not say '$want'"
  grep -qiF -- "$secret" <<<"$out" && fail "start with $*: the cookie secret was printed"
  echo "ok: start refused: $out"
}
check_start EDNS_UDP_SIZE EDNS_UDP_SIZE=0
check_start EDNS_UDP_SIZE EDNS_UDP_SIZE=8192
check_start "NSID needs EDNS_UDP_SIZE" NSID=ns-a
check_start "DNS_COOKIE_SECRET needs EDNS_UDP_SIZE" DNS_COOKIE_SECRET="$secret"
check_start DNS_COOKIE_SECRET EDNS_UDP_SIZE=1232 DNS_COOKIE_SECRET="${secret}00"
check_start ZONE_NS ZONE_NS=ns1.qova.=192.0.2.300
check_start ZONE_NS ZONE_NS=ns1.qova.=
check_start ZONE_NS ZONE_NS=ns.example.net.=192.0.2.1
check_start ZONE_NS ZONE_NS=ns1.qova.

# --- Defaults: the two mends, and otherwise today's replies.
plain_port="$(free_port)"
start_ozn plain "$plain_port"
p() { dig @127.0.0.1 -p "$plain_port" +tries=2 +timeout=2 +norec "$@"; }
expect "default: letter case folded" "192.0.2.20" "$(p BELVIX.qova. A +short)"
expect_match "default: owner as asked" '^BeLvIx\.qova\.[[:space:]]+300[[:space:]]+IN[[:space:]]+A' \
  "$(p BeLvIx.qova. A +noall +answer)"
out="$(p tonsk.qova. SOA)"
expect_match "default: SOA at a name is NODATA" 'status: NOERROR.*' "$out"
expect_match "default: SOA at a name in the authority" 'ANSWER: 0, AUTHORITY: 1, ADDITIONAL: 0' "$out"
out="$(p belvix.qova. A +bufsize=1232)"
expect_match "default: no OPT echoed" 'ADDITIONAL: 0' "$out"
out="$(p longtext.qova. TXT +bufsize=1232 +ignore +noall +comments +stats)"
expect_match "default: a 6 KB reply over UDP goes whole" 'flags: qr aa;' "$out"
expect_match "default: all of it" 'MSG SIZE  rcvd: 6080' "$out"
expect_match "default: CH id.server. refused" 'status: REFUSED' "$(p id.server. CH TXT)"
expect_match "default: apex NS is NODATA" 'ANSWER: 0, AUTHORITY: 1' "$(p qova. NS)"
expect "default: SOA MNAME" "ns1.qova." "$(p qova. SOA +short | awk '{print $1}')"

# --- Everything on.
on_port="$(free_port)"
metrics_port="$(free_port)"
start_ozn on "$on_port" EDNS_UDP_SIZE=1232 NSID=ozn-e2e DNS_COOKIE_SECRET="$secret" \
  ZONE_NS="ns1.qova.=127.0.0.1 ::1,ns2.example.net." METRICS_PORT="$metrics_port"
grep -qiF "$secret" "$work/on.log" && fail "the cookie secret was printed"
d() { dig @127.0.0.1 -p "$on_port" +tries=2 +timeout=2 +norec "$@"; }
k() { kdig @127.0.0.1 -p "$on_port" +retry=1 +timeout=2 +norec "$@"; }

out="$(d belvix.qova. A +bufsize=4096)"
expect_match "edns: OPT back with the setting's size" 'EDNS: version: 0, flags:; udp: 1232' "$out"
expect_match "edns: answered" 'belvix\.qova\..*192\.0\.2\.20' "$out"
out="$(d belvix.qova. A +dnssec)"
expect_match "edns: DO copied" 'EDNS: version: 0, flags: do; udp: 1232' "$out"
out="$(d belvix.qova. A +noedns)"
expect_match "no OPT asked, none back" 'ADDITIONAL: 0' "$out"
out="$(d belvix.qova. A +edns=1 +noednsnegotiation)"
expect_match "edns=1: BADVERS (dig)" 'status: BADVERS' "$out"
expect_match "edns=1: OPT version 0" 'EDNS: version: 0' "$out"
out="$(k belvix.qova. A +edns=1)"
expect_match "edns=1: BADVERS (kdig)" 'status: BADVERS' "$out"
out="$(d belvix.qova. A +nsid)"
expect_match "nsid (dig)" 'NSID: .*\("ozn-e2e"\)' "$out"
out="$(k belvix.qova. A +nsid)"
expect_match "nsid (kdig)" 'NSID: .*"ozn-e2e"' "$out"
expect "CH TXT id.server." '"ozn-e2e"' "$(d id.server. CH TXT +short)"
expect "CH TXT hostname.bind." '"ozn-e2e"' "$(d hostname.bind. CH TXT +short)"
expect_match "CH TXT version.bind. refused" 'status: REFUSED' "$(d version.bind. CH TXT)"

out="$(d belvix.qova. A +cookie)"
expect_match "cookie: a server cookie for a client cookie" 'COOKIE: [0-9a-f]{48}' "$out"
cookie="$(sed -nE 's/.*COOKIE: ([0-9a-f]{48}).*/\1/p' <<<"$out")"
out="$(d belvix.qova. A +cookie="$cookie")"
expect_match "cookie: ours back is good" 'COOKIE: [0-9a-f]{48} \(good\)' "$out"
out="$(k belvix.qova. A +cookie)"
expect_match "cookie (kdig)" 'COOKIE: [0-9A-Fa-f]{48}' "$out"
out="$(k belvix.qova. A +cookie=0011223344556677aabbccddeeff0011)"
expect_match "cookie: not ours is still answered" 'status: NOERROR' "$out"
out="$(python3 - "$on_port" <<'PY'
import socket, struct, sys
# An A question with an OPT record holding a COOKIE option of 3 bytes.
q = struct.pack(">HHHHHH", 0x5151, 0x0100, 1, 0, 0, 1)
q += b"\x06belvix\x04qova\x00" + struct.pack(">HH", 1, 1)
q += b"\x00" + struct.pack(">HHIH", 41, 1232, 0, 7) + struct.pack(">HH", 10, 3) + b"\x01\x02\x03"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(q, ("127.0.0.1", int(sys.argv[1])))
r = s.recv(4096)
print("rcode=%d arcount=%d" % (r[3] & 15, struct.unpack(">H", r[10:12])[0]))
PY
)"
expect "cookie: malformed is FORMERR with OPT" "rcode=1 arcount=1" "$out"

out="$(d longtext.qova. TXT +bufsize=1232 +ignore +noall +comments +stats)"
expect_match "bufsize 1232: a 6 KB reply is cut, TC set" 'flags: qr aa tc;' "$out"
expect_match "bufsize 1232: question and OPT only" 'ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1' "$out"
out="$(d longtext.qova. TXT +ignore +noedns +noall +comments +stats)"
expect_match "no OPT: cut at 512" 'flags: qr aa tc;' "$out"
out="$(d longtext.qova. TXT +bufsize=1232 +noall +comments +stats)"
expect_match "dig retries over TCP and gets it whole" 'MSG SIZE  rcvd: 6119' "$out"
expect_match "over TCP" '\(TCP\)' "$out"
out="$(k longtext.qova. TXT +bufsize=4096 +ignore +noall +header +opt)"
expect_match "kdig bufsize 4096: capped at 1232, cut" 'Flags: qr aa tc;' "$out"
out="$(k longtext.qova. TXT +tcp +edns +noall +header +opt)"
expect_match "kdig over TCP: whole" 'ANSWER: 1;' "$out"
expect_match "kdig over TCP: with OPT" 'Version: 0; flags: ; UDP size: 1232 B' "$out"

out="$(d qova. NS)"
expect_match "apex NS" 'ANSWER: 2, AUTHORITY: 0, ADDITIONAL: 3' "$out"
expect_match "apex NS glue A" 'ns1\.qova\.[[:space:]]+300[[:space:]]+IN[[:space:]]+A[[:space:]]+127\.0\.0\.1' "$out"
expect_match "apex NS glue AAAA" 'ns1\.qova\.[[:space:]]+300[[:space:]]+IN[[:space:]]+AAAA[[:space:]]+::1' "$out"
expect_match "apex NS out of zone" 'IN[[:space:]]+NS[[:space:]]+ns2\.example\.net\.' "$out"
expect "name server A" "127.0.0.1" "$(d ns1.qova. A +short)"
expect "SOA MNAME the first name server" "ns1.qova." "$(d qova. SOA +short | awk '{print $1}')"

# --- The counts: truncated replies and BADVERS under their names.
metrics="$(curl -fsS "http://127.0.0.1:$metrics_port/metrics")" || fail "no metrics"
truncated="$(awk '$1 ~ /^ozn_dns_truncated_total/ {n += $2} END {print n + 0}' <<<"$metrics")"
awk -v t="${truncated:-0}" 'BEGIN {exit !(t >= 3)}' ||
  fail "ozn_dns_truncated_total '$truncated', want 3 or more"
echo "ok: ozn_dns_truncated_total $truncated"
expect_match "BADVERS counted" 'ozn_dns_responses_total\{rcode="BADVERS",transport="udp"\} [1-9]' "$metrics"
echo "standards: ok"
