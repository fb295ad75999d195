# Shared by the standards end-to-end scripts: the demo peer serving the demo names plus one name
# with a TXT answer of about 6 KB, and ozn started against it with extra settings.
#   . "$(dirname "$0")/standards_lib.sh"   (after lib.sh; needs OZN, PEER, DATA)
# shellcheck shell=bash
# shellcheck disable=SC2154 # work and pids come from lib.sh

# The demo names and "longtext": 24 strings of 250 bytes, a 6,132-byte TXT reply.
python3 - "$DATA" "$work/names.json" <<'PY' || fail "cannot write the data file"
import json, sys
d = json.load(open(sys.argv[1]))
d["aliases"].append({"alias": "longtext", "address": "LTXT7777777777777777777777777777",
                     "comment": ""})
d["records"]["longtext"] = {"records": [
    {"type": "TXT", "txt": [chr(ord("a") + i) * 250 for i in range(24)]}]}
json.dump(d, open(sys.argv[2], "w"))
PY

peer_port="$(free_port)"
"$PEER" --port "$peer_port" --data "$work/names.json" >"$work/peer.log" 2>&1 &
pids+=("$!")
wait_for "$work/peer.log" listening 10 || fail "demo peer did not start"

# start_ozn NAME DNS_PORT [VAR=VALUE...]: ozn with the settings given; its pid in last_pid, its
# HTTP port in last_http.
start_ozn() {
  local name="$1" port="$2"
  shift 2
  last_http="$(free_port)"
  env -i PATH="$PATH" DAEMON_URL="http://127.0.0.1:$peer_port" \
    HSD_URL="http://127.0.0.1:$peer_port/" DNS_PORT="$port" HTTP_PORT="$last_http" \
    CHECK_INTERVAL=3600 "$@" "$OZN" >"$work/$name.log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
  wait_for "$work/$name.log" 'DNS server listening on .* \(UDP\)' 10 "$last_pid" ||
    fail "$name did not start"
  wait_for "$work/$name.log" 'HTTP API listening' 10 "$last_pid" || fail "$name did not finish start-up"
  wait_tcp "$port" 10 || fail "$name: no TCP listener"
}

expect() { # expect DESCRIPTION WANT GOT
  [ "$2" = "$3" ] || fail "$1: want '$2', got '$3'"
  echo "ok: $1"
}

# expect_match DESCRIPTION EXTENDED-REGEX TEXT
expect_match() {
  grep -Eq -- "$2" <<<"$3" || fail "$1: no match for '$2' in: $3"
  echo "ok: $1"
}
