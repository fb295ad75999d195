#!/usr/bin/env bash
# The Debian package as scripts/package builds it (lintian clean): its files, its conffile and
# unit, no demo peer inside, and the binary unpacked from it serving the demo names over DNS.
#   package_test.sh SOURCE_DIR DEMOPEER DATAFILE OUTDIR
. "$(dirname "$0")/lib.sh"
SRC="$1"
PEER="$2"
DATA="$3"
OUT="$4"
for tool in dpkg-buildpackage dh lintian dig; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/test installs it)"; exit 77; }
done

# One Release build, outside the source tree; lintian errors or warnings fail it. The tree's
# state (changes and files git does not ignore) is the same before and after.
tree_state() { git -C "$SRC" status --porcelain --untracked-files=all 2>/dev/null; }
tree_state >"$work/before"
bash "$SRC/scripts/package" "$OUT" >"$work/package.log" 2>&1 || fail "scripts/package failed"
tree_state >"$work/after"
cmp -s "$work/before" "$work/after" || fail "the package build changed the source tree: $(diff "$work/before" "$work/after")"
debs=("$OUT"/ozn_*.deb)
{ [ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ]; } || fail "want one ozn_*.deb in $OUT, got: ${debs[*]}"
deb="${debs[0]}"

# The files an operator gets.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | sort >"$work/contents"
for want in /usr/bin/ozn /etc/default/ozn /lib/systemd/system/ozn.service \
  /usr/share/doc/ozn/README.md /usr/share/doc/ozn/copyright /usr/share/man/man8/ozn.8.gz \
  /usr/share/doc/ozn/examples/unbound-stub.conf /usr/share/doc/ozn/examples/bind-forward.conf \
  /usr/share/doc/ozn/examples/dnsdist.conf /usr/share/doc/ozn/examples/prometheus.yml \
  /usr/share/doc/ozn/examples/ozn-alerts.yml; do
  grep -qx "$want" "$work/contents" || fail "$want is not in the package"
done
grep -q demopeer "$work/contents" && fail "the demo peer is in the package"
mkdir -p "$work/ctl"
dpkg-deb -e "$deb" "$work/ctl"
[ "$(cat "$work/ctl/conffiles")" = "/etc/default/ozn" ] || fail "conffiles: $(cat "$work/ctl/conffiles")"

root="$work/root"
dpkg -x "$deb" "$root"
unit="$root/lib/systemd/system/ozn.service"
for line in Type=notify NotifyAccess=main ExecStart=/usr/bin/ozn EnvironmentFile=-/etc/default/ozn; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
cmp -s "$root/etc/default/ozn" "$SRC/contrib/ozn.default" || fail "/etc/default/ozn differs from contrib/"

# The unpacked binary against the demo peer.
peer_port="$(free_port)"
"$PEER" --port "$peer_port" --data "$DATA" >"$work/peer.log" 2>&1 &
pids+=("$!")
wait_for "$work/peer.log" listening 10 || fail "demo peer did not start"
dns_port="$(free_port)"
http_port="$(free_port)"
env -i PATH="$PATH" HOME="$work" DNS_PORT="$dns_port" HTTP_PORT="$http_port" CHECK_INTERVAL=3600 \
  DAEMON_URL="http://127.0.0.1:$peer_port" HSD_URL="http://127.0.0.1:$peer_port/" \
  "$root/usr/bin/ozn" >"$work/ozn.log" 2>&1 &
pids+=("$!")
wait_for "$work/ozn.log" "^HTTP API listening on :$http_port\$" || fail "packaged ozn did not start"
got="$(dig @127.0.0.1 -p "$dns_port" +time=3 +tries=2 +short belvix.qova. A)"
[ "$got" = "192.0.2.20" ] || fail "dig belvix.qova A: got [$got]"
got="$(dig @127.0.0.1 -p "$dns_port" +time=3 +tries=2 +tcp +short belvix.qova. TXT)"
[ "$got" = '"belvix demo name" "v=demo1"' ] || fail "dig +tcp belvix.qova TXT: got [$got]"
echo "package: ok ($(basename "$deb"), $(grep -c . "$work/contents") paths)"
