# Shared by the end-to-end scripts and scripts/soak: a work folder removed at exit, every process
# started here stopped by pid, free ports, waiting for a line, and one way to fail that shows the
# logs. Source it first; whatever runs in the background goes on pids:
#   . "$(dirname "$0")/lib.sh"
#   "$OZN" >"$work/ozn.log" 2>&1 &
#   pids+=("$!")
# Every command here may fail without ending a caller that runs under set -e.
# shellcheck shell=bash
set -uo pipefail

work="$(mktemp -d "${TMPDIR:-/tmp}/ozn-e2e.XXXXXX")"
pids=() # what cleanup stops: process ids, or -PGID for a whole process group

# stop_pid PID: asks PID (or -PGID) to end, gives it 10 s, then kills it.
stop_pid() {
  local pid="$1" i
  kill -TERM -- "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 -- "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "$pid" 2>/dev/null || true
  case "$pid" in
    -*) ;;
    *) wait "$pid" 2>/dev/null || true ;;
  esac
}

# At exit: every process on pids is asked to end at once, then each is waited for in turn; the
# work folder goes too, unless KEEP_WORK is set (to read its logs afterwards).
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM -- "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do stop_pid "$p"; done
  if [ -n "${KEEP_WORK:-}" ]; then
    echo "work files kept in $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# fail MESSAGE: says what failed, shows the end of every log in the work folder, exits 1.
fail() {
  local f
  echo "FAIL: $*"
  for f in "$work"/*.log; do
    [ -f "$f" ] || continue
    echo "--- $(basename "$f"), last lines:"
    tail -n 60 "$f" | sed 's/^/  | /'
  done
  exit 1
}

# free_port: a port that is free for TCP and UDP on every local address, IPv4 and IPv6 (the
# binary listens on all of them), and was not handed out before in this run.
free_port() { pick_port 0; }
# free_port_pair GAP: such a port P whose P+GAP is free too (for a peer that takes two).
free_port_pair() { pick_port "$1"; }

pick_port() {
  python3 - "$1" "$work/ports" <<'PY'
import errno, random, socket, sys

gap, given_file = int(sys.argv[1]), sys.argv[2]
try:
    with open(given_file) as f:
        given = {int(p) for p in f.read().split()}
except OSError:
    given = set()

def free(port):
    socks = []
    try:
        for fam, addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                try:
                    s = socket.socket(fam, kind)
                    socks.append(s)
                    if fam == socket.AF_INET6:
                        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    s.bind((addr, port))
                except OSError as e:
                    no_ipv6 = (errno.EAFNOSUPPORT, errno.EADDRNOTAVAIL)
                    if fam == socket.AF_INET6 and e.errno in no_ipv6:
                        continue
                    return False
        return True
    finally:
        for s in socks:
            s.close()

# Ports below the kernel's ephemeral range: a port from inside it can be taken as the local port of
# some other test's outgoing connection between the probe here and the server's bind.
try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral_low = int(f.read().split()[0])
except (OSError, ValueError, IndexError):
    ephemeral_low = 0
rng = random.SystemRandom()

for _ in range(500):
    if ephemeral_low > 11000:
        port = rng.randrange(10000, ephemeral_low - gap)
    else:
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
    wanted = [port, port + gap] if gap else [port]
    if wanted[-1] > 65535 or any(p in given for p in wanted):
        continue
    if all(free(p) for p in wanted):
        with open(given_file, "a") as f:
            f.write("".join("%d\n" % p for p in wanted))
        print(port)
        sys.exit(0)
sys.exit("no free port found")
PY
}

# wait_for FILE PATTERN [SECONDS [PID]]: true as soon as a line of FILE matches the extended
# regular expression PATTERN; false after SECONDS (default 10), or once PID has ended without it.
wait_for() {
  local file="$1" pattern="$2" limit="${3:-10}" pid="${4:-}" i
  for ((i = 0; i < limit * 10; i++)); do
    grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      grep -Eq -- "$pattern" "$file" 2>/dev/null
      return
    fi
    sleep 0.1
  done
  return 1
}

# wait_tcp PORT [SECONDS]: true as soon as 127.0.0.1:PORT accepts a TCP connection. The DNS
# listening lines come before their sockets are bound, so a test that goes on to TCP waits here.
wait_tcp() {
  local port="$1" limit="${2:-10}" i
  for ((i = 0; i < limit * 10; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
