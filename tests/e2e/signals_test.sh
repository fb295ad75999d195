#!/usr/bin/env bash
# The built binary and its signals, against the demo peer: SIGUSR1 and SIGUSR2 change nothing;
# SIGHUP runs a pass at once, and several during a pass make one more after it; SIGTERM and SIGINT
# stop accepting, deliver the replies a slow client is still owed, print one line and exit 0;
# a client that never reads holds the stop no longer than its bound; a second signal exits at
# once; a stop during the first pass is immediate.
#   signals_test.sh OZN DEMOPEER DATAFILE
. "$(dirname "$0")/lib.sh"
OZN="$1"
PEER="$2"
DATA="$3"
HERE="$(cd "$(dirname "$0")" && pwd)"
OPS=(python3 "$HERE/ops_client.py")
SLOW=(python3 "$HERE/metrics_client.py" slowpeer)
for tool in dig python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
STOP_LINE='^\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] Stopping on SIG(TERM|INT): replies in flight have up to 5 s$'

# The demo names and "wide", whose TXT reply is some 50 KB: a hundred of them fill what the
# kernel holds for a client that does not read.
python3 - "$DATA" "$work/names.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
doc["aliases"].append({"alias": "wide", "address": "WIDE", "comment": ""})
doc["records"]["wide"] = {"records": [{"type": "TXT", "txt": ["w" * 250] * 200}]}
json.dump(doc, open(sys.argv[2], "w"))
PY
peer="$(free_port)"
"$PEER" --port "$peer" --data "$work/names.json" >"$work/peer.log" 2>&1 &
pids+=($!)
wait_for "$work/peer.log" listening 20 || fail "demo peer did not start"

# start_ozn NAME PEERPORT [VAR=VALUE...]: sets pid and dns; waits for the HTTP line and TCP.
start_ozn() {
  local name="$1" peer_port="$2"
  shift 2
  dns="$(free_port)"
  env -i PATH="$PATH" HOME="$work" DNS_PORT="$dns" HTTP_PORT="$(free_port)" CHECK_INTERVAL=3600 \
    DAEMON_URL="http://127.0.0.1:$peer_port" HSD_URL="http://127.0.0.1:$peer_port/" "$@" \
    "$OZN" >"$work/$name.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_for "$work/$name.log" '^HTTP API listening on ' 60 "$pid" || fail "$name: no HTTP line"
  wait_tcp "$dns" 10 || fail "$name: DNS over TCP does not listen"
}
count() { grep -cE -- "$2" "$work/$1.log"; }
# ended_within PID SECONDS: true once PID has ended; sets rc to its status.
ended_within() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1"
      rc=$?
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# --- SIGUSR1 and SIGUSR2 are ignored; SIGHUP runs a pass now.
start_ozn a "$peer"
a=$pid
[ "$(count a 'Cache: ')" = 1 ] || fail "a: not one pass after start"
lines=$(wc -l <"$work/a.log")
kill -USR1 "$a"
kill -USR2 "$a"
sleep 0.5
kill -0 "$a" 2>/dev/null || fail "SIGUSR1 or SIGUSR2 ended the process"
[ "$(wc -l <"$work/a.log")" = "$lines" ] || fail "SIGUSR1/SIGUSR2 printed: $(tail -n +"$((lines + 1))" "$work/a.log")"
got=$(dig @127.0.0.1 -p "$dns" +time=2 +tries=1 +short belvix.qova A)
[ "$got" = 192.0.2.20 ] || fail "a: no answer after SIGUSR1/2: [$got]"
kill -HUP "$a"
for _ in $(seq 1 100); do [ "$(count a 'Cache: ')" = 2 ] && break; sleep 0.1; done
if [ "$(count a 'Syncing ')" != 2 ] || [ "$(count a 'Cache: ')" != 2 ]; then
  fail "SIGHUP: want a second pass: $(grep -E 'Syncing|Cache' "$work/a.log")"
fi
kill -0 "$a" 2>/dev/null || fail "SIGHUP ended the process"

# --- SIGTERM while a client is owed some 5 MB it has not read yet: the process waits for it.
"${OPS[@]}" pipeline "$dns" wide.qova TXT 100 1.5 >"$work/pipeline.log" 2>&1 &
client=$!
wait_for "$work/pipeline.log" '^sent' 10 || fail "pipeline client: $(cat "$work/pipeline.log")"
sleep 0.3
kill -TERM "$a"
sleep 0.8
kill -0 "$a" 2>/dev/null || fail "SIGTERM: ended before the slow client had its replies"
ended_within "$a" 8 || fail "SIGTERM: still running 8 s after the signal"
[ "$rc" = 0 ] || fail "SIGTERM: exit status $rc, want 0"
wait "$client" || fail "the slow client: $(cat "$work/pipeline.log")"
grep -qx 'replies=100 closed=yes' "$work/pipeline.log" || fail "slow client: $(cat "$work/pipeline.log")"
[ "$(count a 'Stopping on')" = 1 ] || fail "SIGTERM: not one stopping line"
tail -n 1 "$work/a.log" | grep -qE "$STOP_LINE" || fail "SIGTERM: last line [$(tail -n 1 "$work/a.log")]"

# --- A client that never reads: the stop gives up after its bound, still with status 0.
start_ozn b "$peer"
b=$pid
"${OPS[@]}" hold "$dns" wide.qova TXT 100 30 >"$work/hold-b.log" 2>&1 &
pids+=($!)
wait_for "$work/hold-b.log" '^sent' 10 || fail "holding client did not send"
sleep 0.3
start=$(date +%s%N)
kill -TERM "$b"
ended_within "$b" 10 || fail "bound: still running 10 s after SIGTERM"
took=$((($(date +%s%N) - start) / 1000000))
[ "$rc" = 0 ] || fail "bound: exit status $rc, want 0"
if [ "$took" -lt 4500 ] || [ "$took" -gt 8000 ]; then
  fail "bound: stopped after $took ms, want about 5000"
fi

# --- A second signal ends the stop at once, with 128 + its number.
start_ozn c "$peer"
c=$pid
"${OPS[@]}" hold "$dns" wide.qova TXT 100 30 >"$work/hold-c.log" 2>&1 &
pids+=($!)
wait_for "$work/hold-c.log" '^sent' 10 || fail "holding client did not send"
sleep 0.3
kill -INT "$c"
sleep 0.5
kill -0 "$c" 2>/dev/null || fail "second signal: the first one did not wait for the client"
kill -TERM "$c"
ended_within "$c" 2 || fail "second signal: still running 2 s after it"
[ "$rc" = 143 ] || fail "second signal: exit status $rc, want 143"
[ "$(count c 'Stopping on SIGINT')" = 1 ] || fail "second signal: not one SIGINT line"

# --- SIGHUP during a pass of a slow peer (half a second per call): one more pass, right after,
# and passes never overlap; then SIGINT stops with status 0.
slow="$(free_port)"
"${SLOW[@]}" "$slow" 0.5 >"$work/slow.log" 2>&1 &
pids+=($!)
wait_for "$work/slow.log" listening 20 || fail "slow peer did not start"
start_ozn d "$slow"
d=$pid
kill -HUP "$d"
for _ in $(seq 1 100); do [ "$(count d 'Syncing ')" = 2 ] && break; sleep 0.05; done
[ "$(count d 'Syncing ')" = 2 ] || fail "SIGHUP to d: no second pass began"
[ "$(count d 'Cache: ')" = 1 ] || fail "SIGHUP to d: the second pass ended before the test could signal"
kill -HUP "$d"
kill -HUP "$d"
kill -HUP "$d"
for _ in $(seq 1 100); do [ "$(count d 'Cache: ')" = 3 ] && break; sleep 0.1; done
sleep 3
got=$(grep -oE 'Syncing|Cache' "$work/d.log" | tr '\n' ' ')
[ "$got" = "Syncing Cache Syncing Cache Syncing Cache " ] || fail "SIGHUP during a pass: passes [$got]"
kill -INT "$d"
ended_within "$d" 5 || fail "SIGINT: still running"
[ "$rc" = 0 ] || fail "SIGINT: exit status $rc, want 0"
tail -n 1 "$work/d.log" | grep -qE "$STOP_LINE" || fail "SIGINT: last line [$(tail -n 1 "$work/d.log")]"

# --- SIGTERM during the first pass (each call of the slow peer takes 2 s): immediate, status 0.
slower="$(free_port)"
"${SLOW[@]}" "$slower" 2 >"$work/slower.log" 2>&1 &
pids+=($!)
wait_for "$work/slower.log" listening 20 || fail "slower peer did not start"
env -i PATH="$PATH" HOME="$work" DNS_PORT="$(free_port)" HTTP_PORT="$(free_port)" \
  DAEMON_URL="http://127.0.0.1:$slower" HSD_URL="http://127.0.0.1:$slower/" \
  "$OZN" >"$work/e.log" 2>&1 &
e=$!
pids+=("$e")
wait_for "$work/e.log" '^$' 10 || fail "e: no banner"
sleep 0.5
kill -TERM "$e"
ended_within "$e" 2 || fail "SIGTERM in the first pass: still running"
[ "$rc" = 0 ] || fail "SIGTERM in the first pass: exit status $rc"
grep -q 'HTTP API listening' "$work/e.log" && fail "SIGTERM in the first pass: the HTTP server started"
tail -n 1 "$work/e.log" | grep -qE "$STOP_LINE" || fail "first pass: last line [$(tail -n 1 "$work/e.log")]"
echo "ok: USR1/USR2 ignored, HUP passes, TERM/INT drain within the bound and exit 0, a second signal exits 143"
