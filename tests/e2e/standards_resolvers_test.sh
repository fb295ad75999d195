#!/usr/bin/env bash
# Resolvers in front of the built binary as operators run them: Unbound randomising letter case
# (use-caps-for-id) over every demo name, BIND forwarding to it (the letter case and the SOA at a
# name), and Unbound with a 1,232-byte EDNS buffer fetching a 6 KB TXT answer: TC, then TCP.
#   standards_resolvers_test.sh OZN DEMOPEER DATAFILE
. "$(dirname "$0")/lib.sh"
OZN="$1"
PEER="$2"
DATA="$3"
for tool in unbound named dig curl python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
. "$(dirname "$0")/standards_lib.sh"

plain_port="$(free_port)"
start_ozn plain "$plain_port"
edns_port="$(free_port)"
metrics_port="$(free_port)"
start_ozn edns "$edns_port" EDNS_UDP_SIZE=1232 METRICS_PORT="$metrics_port"

# unbound_conf NAME PORT OZN_PORT EXTRA: an Unbound config with a stub zone for qova.
unbound_conf() {
  cat >"$work/$1.conf" <<CONF
server:
    interface: 127.0.0.1
    port: $2
    do-ip6: no
    do-not-query-localhost: no
    username: ""
    chroot: ""
    directory: "$work"
    pidfile: "$work/$1.pid"
    use-syslog: no
    logfile: "$work/$1.log"
    verbosity: 1
    module-config: "iterator"
    qname-minimisation: no
$4
stub-zone:
    name: "qova."
    stub-addr: 127.0.0.1@$3
CONF
  unbound-checkconf "$work/$1.conf" >/dev/null || fail "$1: unbound config rejected"
  unbound -d -c "$work/$1.conf" >"$work/$1-stderr.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 1 50); do
    dig @127.0.0.1 -p "$2" +tries=1 +timeout=1 qova. SOA +short >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$1 did not answer"
}

# --- Unbound with use-caps-for-id: every demo name resolves as ozn itself answers it.
caps_port="$(free_port)"
unbound_conf unbound-caps "$caps_port" "$plain_port" "    use-caps-for-id: yes"
names="$(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
labels = set(d["records"])
for a in d["aliases"]:
    c = a["comment"]
    h = [f[4:] for f in c.split(";") if f.startswith("hns=")]
    labels.add(h[0].removesuffix(".qova") if h else a["alias"])
print(" ".join(sorted(labels)))' "$work/names.json")"
[ -n "$names" ] || fail "no demo names"
for n in $names; do
  for t in A TXT; do
    direct="$(dig @127.0.0.1 -p "$plain_port" +tries=2 +timeout=2 "$n.qova." "$t" +short | sort)"
    out="$(dig @127.0.0.1 -p "$caps_port" +tries=3 +timeout=3 "$n.qova." "$t")"
    grep -q 'status: NOERROR' <<<"$out" || fail "unbound caps-for-id $n $t: $out"
    got="$(dig @127.0.0.1 -p "$caps_port" +tries=3 +timeout=3 "$n.qova." "$t" +short | sort)"
    expect "unbound caps-for-id $n $t" "$direct" "$got"
  done
done

# --- BIND forwarding to ozn.
named_port="$(free_port)"
named_ctl="$(free_port)"
mkdir -p "$work/named"
cat >"$work/named.conf" <<CONF
options {
    directory "$work/named";
    pid-file "$work/named/named.pid";
    listen-on port $named_port { 127.0.0.1; };
    listen-on-v6 { none; };
    recursion yes;
    allow-query { 127.0.0.1; };
    dnssec-validation no;
};
controls { inet 127.0.0.1 port $named_ctl allow { 127.0.0.1; } keys { }; };
zone "qova" { type forward; forward only; forwarders { 127.0.0.1 port $plain_port; }; };
CONF
named -g -c "$work/named.conf" >"$work/named.log" 2>&1 &
pids+=("$!")
wait_for "$work/named.log" 'running$' 20 || fail "named did not start"
bind() { dig @127.0.0.1 -p "$named_port" +tries=3 +timeout=3 "$@"; }
out="$(bind tonsk.qova. SOA)"
grep -q 'status: NOERROR' <<<"$out" || fail "BIND: SOA at a name: $out"
grep -q 'ANSWER: 0, AUTHORITY: 1' <<<"$out" || fail "BIND: SOA at a name, NODATA with the SOA: $out"
echo "ok: BIND: SOA at a name is NODATA, not SERVFAIL"
expect "BIND: VORLANE.qova. A" "192.0.2.1" "$(bind VORLANE.qova. A +short)"
expect "BIND: vorlane.qova. A after it" "192.0.2.1" "$(bind vorlane.qova. A +short)"
expect "BIND: BeLvIx.qova. A" "192.0.2.20" "$(bind BeLvIx.qova. A +short)"
expect "BIND: belvix.qova. A after it" "192.0.2.20" "$(bind belvix.qova. A +short)"

# --- Unbound with a 1,232-byte buffer: the 6 KB TXT answer is cut, then fetched over TCP.
small_port="$(free_port)"
unbound_conf unbound-1232 "$small_port" "$edns_port" "    edns-buffer-size: 1232"
out="$(dig @127.0.0.1 -p "$small_port" +tries=3 +timeout=5 longtext.qova. TXT +short)"
[ "$(grep -o '"[a-x]*"' <<<"$out" | wc -l)" = 24 ] || fail "unbound 1232: TXT strings: $out"
expect "unbound 1232: the whole TXT answer" "$(printf 'x%.0s' $(seq 250))" \
  "$(grep -o '"x*"' <<<"$out" | tr -d '"')"
metrics="$(curl -fsS "http://127.0.0.1:$metrics_port/metrics")" || fail "no metrics"
truncated="$(awk '$1 ~ /^ozn_dns_truncated_total/ {n += $2} END {print n + 0}' <<<"$metrics")"
tcp="$(awk '$1 == "ozn_dns_queries_total{transport=\"tcp\"}" {print $2}' <<<"$metrics")"
awk -v t="$truncated" -v c="$tcp" 'BEGIN {exit !(t >= 1 && c >= 1)}' ||
  fail "unbound 1232: truncated '$truncated', TCP queries '$tcp'; want both at least 1"
echo "ok: unbound 1232: $truncated truncated over UDP, then $tcp over TCP"
echo "standards resolvers: ok"
