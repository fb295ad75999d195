#!/usr/bin/env bash
# The built binary when its output is the journal: with JOURNAL_STREAM naming standard output's
# device and inode (what systemd sets), warnings carry <4> and errors <3>, which journald reads
# as their priority and strips; with the variable unset, or naming another file (a process whose
# output was redirected), every line is byte for byte as without it.
#   journal_test.sh OZN
. "$(dirname "$0")/lib.sh"
OZN="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
OPS=(python3 "$HERE/ops_client.py")
stream_of() { stat -c '%d:%i' "$1"; }

# --- A bad setting: its one line is an error.
: >"$work/bad.log"
bad_stream=$(stream_of "$work/bad.log")
env -i PATH="$PATH" CHECK_INTERVAL=0 JOURNAL_STREAM="$bad_stream" \
  timeout 10 "$OZN" >"$work/bad.log" 2>&1
rc=$?
[ "$rc" = 2 ] || fail "bad setting: exit $rc"
[ "$(cat "$work/bad.log")" = '<3>ozn: CHECK_INTERVAL must be a positive whole number of seconds, got "0"' ] ||
  fail "bad setting under the journal: [$(cat "$work/bad.log")]"
for other in "" "$bad_stream"; do
  out=$(env -i PATH="$PATH" CHECK_INTERVAL=0 JOURNAL_STREAM="$other" timeout 10 "$OZN" 2>&1)
  [ "$out" = 'ozn: CHECK_INTERVAL must be a positive whole number of seconds, got "0"' ] ||
    fail "bad setting, JOURNAL_STREAM=[$other] on a pipe: [$out]"
done

# --- A run with the chain daemon down and the DNS port taken: two warnings, the rest plain.
closed="$(free_port)"
dns="$(free_port)"
http="$(free_port)"  # each run in turn, once the one before has stopped
"${OPS[@]}" holdport "$dns" udp 60 >"$work/hold.log" 2>&1 &
pids+=($!)
wait_for "$work/hold.log" holding 10 || fail "could not hold the DNS port"
# run_ozn NAME STREAM: the binary with JOURNAL_STREAM=STREAM ("self" for its own log), stopped
# once it listens; its log has every line it printed.
run_ozn() {
  local name="$1" stream="$2"
  : >"$work/$name.log"
  [ "$stream" = self ] && stream=$(stream_of "$work/$name.log")
  env -i PATH="$PATH" HOME="$work" DNS_PORT="$dns" HTTP_PORT="$http" CHECK_INTERVAL=3600 \
    DAEMON_URL="http://127.0.0.1:$closed" HSD_URL="http://127.0.0.1:$closed" \
    JOURNAL_STREAM="$stream" "$OZN" >>"$work/$name.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_for "$work/$name.log" 'HTTP API listening' 20 "$pid" || fail "$name: no HTTP line"
  stop_pid "$pid"
  # The clock and the time a refused connection took are all that differ between runs.
  sed -E -e 's/^(<[0-9]>)?\[[0-9:]{8}\]/\1[T]/' -e 's/ after [0-9]+ ms/ after N ms/' \
    "$work/$name.log" >"$work/$name.norm"
}
run_ozn journal self
run_ozn plain ""
run_ozn other "$(stream_of "$work/plain.log")"
grep -qx "<4>\[discover\] Chain RPC failed: .*" "$work/journal.norm" || fail "journal: chain line"
grep -qx "<4>WARNING: DNS server failed to start: dns.bind: bind :$dns failed: Address already in use" \
  "$work/journal.norm" || fail "journal: DNS warning"
[ "$(grep -c '^<' "$work/journal.norm")" = 2 ] || fail "journal: other lines have a priority: $(grep '^<' "$work/journal.norm")"
sed -E 's/^<[0-9]>//' "$work/journal.norm" | cmp -s - "$work/plain.norm" ||
  fail "journal: without the prefixes the lines differ from a plain run"
grep -q '^<' "$work/plain.log" && fail "plain: a priority prefix"
cmp -s "$work/other.norm" "$work/plain.norm" || fail "another file's stream: lines differ from a plain run"
echo "ok: <4> and <3> under the journal, plain lines otherwise"
