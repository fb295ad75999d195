#!/usr/bin/env bash
# The built binary's command line: --version and -V, --help and -h print and exit 0 without
# reading a setting; --check reads and checks every setting, prints the usual lines and exits 0
# or 2, binding nothing (its ports may be taken) and calling no peer; any other argument prints
# the usage on standard error and exits 2.
#   flags_test.sh OZN VERSION
. "$(dirname "$0")/lib.sh"
OZN="$1"
VERSION="$2"
HERE="$(cd "$(dirname "$0")" && pwd)"
OPS=(python3 "$HERE/ops_client.py")

# run NAME ARGS...: runs the binary with an empty environment (plus what RUN_ENV holds); sets rc,
# and leaves its standard output and error in NAME.out and NAME.err.
RUN_ENV=()
run() {
  local name="$1"
  shift
  env -i PATH="$PATH" HOME="$work" "${RUN_ENV[@]}" timeout 10 "$OZN" "$@" \
    >"$work/$name.out" 2>"$work/$name.err"
  rc=$?
}
expect() {  # expect NAME RC: the status, and nothing on standard error
  [ "$rc" = "$2" ] || fail "$1: exit status $rc, want $2 (out: $(head -c 300 "$work/$1.out"), err: $(head -c 300 "$work/$1.err"))"
}

# --- Version and help, with settings that would stop a start: none is read.
RUN_ENV=(CHECK_INTERVAL=0 DNS_PORT=abc)
for flag in --version -V; do
  run "v$flag" "$flag"
  expect "v$flag" 0
  [ "$(cat "$work/v$flag.out")" = "ozn $VERSION" ] || fail "$flag: [$(cat "$work/v$flag.out")]"
  [ -s "$work/v$flag.err" ] && fail "$flag wrote to standard error"
done
for flag in --help -h; do
  run "h$flag" "$flag"
  expect "h$flag" 0
  head -n 1 "$work/h$flag.out" | grep -qx 'Usage: ozn \[--check | --help | --version\]' ||
    fail "$flag: first line [$(head -n 1 "$work/h$flag.out")]"
  [ -s "$work/h$flag.err" ] && fail "$flag wrote to standard error"
done
cmp -s "$work/h--help.out" "$work/h-h.out" || fail "--help and -h differ"
for name in DAEMON_URL DNS_ADDRESSES HTTP_MEMORY_BUDGET METRICS_ADDRESSES RRL_SLIP NO_PROXY; do
  grep -qE "^  $name +" "$work/h--help.out" || fail "--help does not list $name"
done

# --- Anything else: the usage on standard error, status 2, nothing on standard output.
for bad in --bogus -x start --check=1 ""; do
  run bad "$bad"
  expect bad 2
  [ -s "$work/bad.out" ] && fail "[$bad] wrote to standard output: $(cat "$work/bad.out")"
  [ "$(head -n 1 "$work/bad.err")" = "ozn: unknown argument \"$bad\"" ] ||
    fail "[$bad]: first line [$(head -n 1 "$work/bad.err")]"
  tail -n +2 "$work/bad.err" | cmp -s - "$work/h--help.out" || fail "[$bad]: the usage differs from --help"
done
run two --check --version
expect two 2
[ "$(head -n 1 "$work/two.err")" = 'ozn: unknown argument "--version"' ] || fail "two flags: $(head -n 1 "$work/two.err")"

# --- --check with good settings: the banner and one line; its ports are taken by another
# process and both peers listen, yet nothing is bound and no peer is called.
dns="$(free_port)" http="$(free_port)" metrics="$(free_port)" peer="$(free_port)"
"${OPS[@]}" holdport "$dns" udp 60 >"$work/hold-dns.log" 2>&1 &
pids+=($!)
"${OPS[@]}" holdport "$http" tcp 60 >"$work/hold-http.log" 2>&1 &
pids+=($!)
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8); s.settimeout(60)
print("listening", flush=True)
c, _ = s.accept()
print("called", flush=True)
' "$peer" >"$work/peer.log" 2>&1 &
pids+=($!)
for f in hold-dns hold-http; do wait_for "$work/$f.log" holding 10 || fail "$f: not holding"; done
wait_for "$work/peer.log" listening 10 || fail "peer: not listening"
RUN_ENV=(DNS_PORT="$dns" HTTP_PORT="$http" METRICS_PORT="$metrics" OZN_MODE=full
  DAEMON_URL="http://127.0.0.1:$peer" HSD_URL="http://x:s3cret@127.0.0.1:$peer/"
  DNS_ADDRESSES="127.0.0.1,::1" HTTP_ADDRESSES=127.0.0.1 METRICS_ADDRESSES=127.0.0.1
  RRL_RATE=20 HTTP_MEMORY_BUDGET=64 CHECK_INTERVAL=60)
run check --check
expect check 0
printf '%s\n' "Vorlane Name Server (OZN)" "  Mode:      full" "  Chain:     http://127.0.0.1:$peer" \
  "  HSD:       http://x:***@127.0.0.1:$peer/" "  HTTP port: $http" "  DNS port:  $dns" "" \
  "ozn: every setting is good (nothing was started)" >"$work/check.want"
cmp -s "$work/check.want" "$work/check.out" || { diff "$work/check.want" "$work/check.out"; fail "--check output"; }
[ -s "$work/check.err" ] && fail "--check wrote to standard error: $(cat "$work/check.err")"
sleep 0.3
grep -q called "$work/peer.log" && fail "--check called a peer"
if command -v ss >/dev/null; then
  ss -Hltn "sport = :$metrics" | grep -q . && fail "--check left the metrics port bound"
fi

# --- --check with a bad setting: the usual one line, status 2.
while IFS='|' read -r var value line; do
  RUN_ENV=("$var=$value")
  run badcheck --check
  expect badcheck 2
  [ "$(cat "$work/badcheck.out")" = "$line" ] || fail "--check $var=$value: [$(cat "$work/badcheck.out")], want [$line]"
done <<'CASES'
CHECK_INTERVAL|0|ozn: CHECK_INTERVAL must be a positive whole number of seconds, got "0"
RRL_SLIP|101|ozn: RRL_SLIP must be a whole number of limited replies per truncated one from 0 to 100, got "101"
HTTP_IDLE_TIMEOUT|0|ozn: HTTP_IDLE_TIMEOUT must be a whole number of seconds from 1 to 86400, got "0"
DNS_PORT|abc|ozn: DNS_PORT must be a port number from 1 to 65535, got "abc"
HTTP_PORT|65536|ozn: HTTP_PORT must be a port number from 1 to 65535, got "65536"
DNS_ADDRESSES|localhost|ozn: DNS_ADDRESSES must be IPv4 or IPv6 addresses separated by commas, got "localhost" in "localhost"
HTTP_ADDRESSES|::1,::1|ozn: HTTP_ADDRESSES lists ::1 twice, in "::1,::1"
METRICS_ADDRESSES|127.0.0.1|ozn: METRICS_ADDRESSES is set but METRICS_PORT is not
CASES
echo "ok: --version, --help, --check (good and bad), and misuse"
