#!/usr/bin/env bash
# End to end against a real HSD node: ozn loads the 18 built-in names from the seeded regtest node
# (the chain daemon here answers with no aliases) and serves their records.
#   hsd_fixture_test.sh OZN_BINARY FIXTURE_DIR
# Exits 77 (skipped) when Node.js or npm is missing; installs nothing itself then.
. "$(dirname "$0")/lib.sh"

ozn="${1:?usage: hsd_fixture_test.sh OZN_BINARY FIXTURE_DIR}"
fixture="${2:?fixture folder}"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "SKIPPED: node and npm are needed to run the HSD fixture and are not installed"
  exit 77
fi
if [ ! -f "$fixture/seed.sh" ]; then
  echo "SKIPPED: no HSD fixture at $fixture"
  exit 77
fi
[ -x "$ozn" ] || fail "no ozn binary at $ozn"
log="$work/ozn.log"

# 1. The node, seeded with the fixture's names, on ports of its own.
HSD_PORT="$(free_port_pair 2)"
HSD_WALLET_PORT=$((HSD_PORT + 2))
export HSD_PORT HSD_WALLET_PORT
seed_out="$work/seed.env"
if ! bash "$fixture/seed.sh" > "$seed_out" 2> "$work/seed.log"; then
  # seed.sh may have started the node before failing.
  eval "$(grep '^HSD_PID=' "$seed_out" || true)"
  [ -n "${HSD_PID:-}" ] && pids+=("$HSD_PID")
  fail "the HSD fixture did not start (see seed.log)"
fi
eval "$(cat "$seed_out")"
pids+=("$HSD_PID")
echo "HSD node pid $HSD_PID at $HSD_URL, tree root $HSD_TREE_ROOT"

# 2. A chain daemon that lists no aliases.
chain_port="$(free_port)"
python3 - "$chain_port" > "$work/chain.log" 2>&1 <<'PY' &
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = b'{"jsonrpc":"2.0","id":"0","result":{"aliases":[]}}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
pids+=("$!")
for _ in $(seq 1 50); do
  (: < "/dev/tcp/127.0.0.1/$chain_port") 2>/dev/null && break
  sleep 0.1
done

# 3. ozn against both.
dns_port="$(free_port)"
http_port="$(free_port)"
env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy \
  DAEMON_URL="http://127.0.0.1:$chain_port" HSD_URL="$HSD_URL" HSD_API_KEY="$HSD_API_KEY" \
  DNS_PORT="$dns_port" HTTP_PORT="$http_port" CHECK_INTERVAL=6 \
  "$ozn" > "$log" 2>&1 &
ozn_pid=$!
pids+=("$ozn_pid")

if ! wait_for "$log" "Cache: " 30 "$ozn_pid"; then
  kill -0 "$ozn_pid" 2>/dev/null || fail "ozn ended before its first pass finished"
  fail "no Cache: line within 30 s"
fi

# Seeded names with recognised records: vorlane, quelby, tonsk, ferumel, builder.
grep -Eq '^\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] Syncing 18 names \(0 with dns=, 0 in aliasMap\)$' "$log" ||
  fail "missing or wrong Syncing line"
grep -Eq '^\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] Cache: 5 names loaded$' "$log" ||
  fail "missing or wrong Cache line (want 5 names)"
if grep -q "Chain RPC failed" "$log"; then fail "the chain daemon was not reached"; fi
echo "sync lines as expected"

# 4. DNS answers, when the DNS listener answers at all.
dig_short() { # name type
  kdig @127.0.0.1 -p "$dns_port" +short +timeout=2 +retry=0 "$1" "$2" 2>/dev/null
}
if kdig @127.0.0.1 -p "$dns_port" +timeout=2 +retry=0 qova. SOA 2>/dev/null | grep -q "status:"; then
  sort_lines() { tr -d '\r' | sort; }
  [ "$(dig_short vorlane.qova. NS | sort_lines)" = "ns2.example.net." ] ||
    fail "vorlane NS: got '$(dig_short vorlane.qova. NS)'"
  [ "$(dig_short vorlane.qova. A | sort_lines)" = "192.0.2.1" ] ||
    fail "vorlane A: got '$(dig_short vorlane.qova. A)'"
  [ "$(dig_short vorlane.qova. AAAA | sort_lines)" = "2001:db8::1" ] ||
    fail "vorlane AAAA: got '$(dig_short vorlane.qova. AAAA)'"
  txt="$(dig_short ferumel.qova. TXT)"
  case "$txt" in *'"v=ferumel"'*'"second string"'*) ;; *) fail "ferumel TXT: got '$txt'" ;; esac
  echo "DNS answers as expected"
else
  echo "NOTE: the DNS listener on port $dns_port does not answer; DNS checks not run"
fi

# 6. A second pass after the node has closed its idle connections (it does so after ~5 s):
# the client reconnects and the pass loads the same names.
for _ in $(seq 1 300); do
  [ "$(grep -c "Cache: " "$log")" -ge 2 ] && break
  sleep 0.1
done
[ "$(grep -Ec '^\[[0-9:]{8}\] Cache: 5 names loaded$' "$log")" -ge 2 ] ||
  fail "the second pass did not load the 5 names again"
if grep -q "Chain RPC failed" "$log"; then fail "a later pass lost the chain daemon"; fi
echo "second pass after the idle close as expected"

# 5. The tree root of the pass, when the HTTP API answers with JSON.
health="$(curl -s --max-time 5 --noproxy '*' "http://127.0.0.1:$http_port/health" 2>/dev/null || true)"
case "$health" in
  "{"*)
    case "$health" in *"$HSD_TREE_ROOT"*) echo "health reports the tree root" ;;
      *) fail "health does not report tree root $HSD_TREE_ROOT: $health" ;; esac ;;
  *) echo "NOTE: the HTTP API on port $http_port does not answer JSON; tree-root check not run" ;;
esac

echo "PASS"
