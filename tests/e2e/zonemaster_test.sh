#!/usr/bin/env bash
# Zonemaster's undelegated test of qova. against the built binary, with ZONE_NS and EDNS_UDP_SIZE
# set: no ERROR and no CRITICAL. Zonemaster asks port 53 only, so the test runs in a network
# namespace of its own, where port 53 is free and only loopback exists: nothing it sends can
# leave the machine. Its root hints point at loopback too.
#   zonemaster_test.sh OZN DEMOPEER DATAFILE
if [ -z "${OZN_ZONEMASTER_INSIDE:-}" ]; then
  command -v zonemaster-cli >/dev/null || { echo "SKIP: zonemaster-cli is not installed"; exit 77; }
  [ "$(id -u)" = 0 ] || {
    echo "SKIP: needs root, to bind port 53 in a network namespace of its own"
    exit 77
  }
  unshare --net true 2>/dev/null || {
    echo "SKIP: cannot make a network namespace (unshare --net), so port 53 cannot be had"
    exit 77
  }
  exec unshare --net env OZN_ZONEMASTER_INSIDE=1 bash "$0" "$@"
fi
. "$(dirname "$0")/lib.sh"
OZN="$1"
PEER="$2"
DATA="$3"
for tool in ip dig python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
ip link set lo up || fail "cannot bring loopback up in the namespace"
ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true
. "$(dirname "$0")/standards_lib.sh"

# Every address Zonemaster may look up for the root is on loopback, where ozn refuses it.
cat >"$work/hints" <<'HINTS'
.                        3600000      NS    root.invalid.
root.invalid.            3600000      A     127.0.0.1
HINTS
# The name servers' addresses are on the loopback range, the only one this namespace has:
# ADDRESS01 says so at ERROR level, about the test host and not the server, so it is a notice
# here.
zonemaster-cli --dump-profile 2>/dev/null | python3 -c '
import json, sys
p = json.load(sys.stdin)
p["test_levels"]["ADDRESS"]["NAMESERVER_IP_PRIVATE_NETWORK"] = "NOTICE"
json.dump(p, open(sys.argv[1], "w"))' "$work/profile.json" || fail "cannot make the profile"

# zonemaster NAME: the undelegated test of qova. at both name servers, into $work/NAME.txt.
zonemaster() {
  timeout 240 zonemaster-cli --no-ipv6 --hints "$work/hints" --profile "$work/profile.json" \
    --ns ns1.qova/127.0.0.1 --ns ns2.qova/127.0.0.2 --level NOTICE --raw --show-testcase \
    qova >"$work/$1.txt" 2>&1
  local rc=$?
  [ "$rc" = 0 ] || fail "zonemaster-cli ($1) ended with status $rc: $(tail -n 20 "$work/$1.txt")"
  echo "--- zonemaster, $1:"
  sed 's/^/  | /' "$work/$1.txt"
}

# As the Parts ask for it: no apex name servers, no EDNS. Zonemaster cannot pass that.
start_ozn plain 53
zonemaster plain
grep -Eq '^[[:space:]]*[0-9.]+ (ERROR|CRITICAL) ' "$work/plain.txt" ||
  fail "zonemaster found no ERROR without ZONE_NS: the check below would prove nothing"
echo "ok: without the settings Zonemaster reports errors"
stop_pid "$last_pid"

start_ozn standard 53 ZONE_NS="ns1.qova.=127.0.0.1,ns2.qova.=127.0.0.2" EDNS_UDP_SIZE=1232 \
  NSID=zonemaster-e2e DNS_COOKIE_SECRET=random
zonemaster standard
if grep -Eq '^[[:space:]]*[0-9.]+ (ERROR|CRITICAL) ' "$work/standard.txt"; then
  fail "zonemaster: ERROR or CRITICAL with ZONE_NS and EDNS_UDP_SIZE set"
fi
grep -Eq 'DELEGATION|BASIC|EDNS' "$work/standard.txt" || grep -Eq '[0-9] (NOTICE|WARNING) ' \
  "$work/standard.txt" || fail "zonemaster printed nothing to judge"
echo "zonemaster: ok (no ERROR, no CRITICAL)"
