#!/usr/bin/env bash
# The systemd unit as shipped (contrib/) and as packaged (debian/rules' rewrite of it), checked by
# systemd-analyze verify against a `cmake --install` of this build: no finding at all, the
# documents its Documentation= names are installed, reload sends SIGHUP, and the package's unit
# differs from contrib's only in its paths.
#   unit_verify_test.sh SOURCE_DIR BUILD_DIR
. "$(dirname "$0")/lib.sh"
SRC="$1"
BUILD="$2"
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }
command -v man >/dev/null || { echo "SKIP: man is not installed (systemd-analyze checks man: links with it)"; exit 77; }
# A unit that cannot be wrong: when even it fails, systemd-analyze cannot work here.
printf '[Unit]\nDescription=probe\n\n[Service]\nExecStart=/bin/true\n' >"$work/probe.service"
if ! out=$(systemd-analyze verify "$work/probe.service" 2>&1) || [ -n "$out" ]; then
  echo "SKIP: systemd-analyze verify is unusable in this environment: $out"
  exit 77
fi

prefix="$work/prefix"
cmake --install "$BUILD" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  fail "cmake --install: $(cat "$work/install.log")"
unit="$SRC/contrib/ozn.service"

# Every Documentation= target is what the install put in place.
docs=$(sed -n 's/^Documentation=//p' "$unit")
[ -n "$docs" ] || fail "the unit has no Documentation="
for doc in $docs; do
  case "$doc" in
    man:*)
      page="${doc#man:}"
      section="${page##*(}"
      section="${section%)}"
      [ -f "$prefix/share/man/man$section/${page%(*}.$section" ] || fail "$doc is not installed"
      ;;
    file:///usr/local/*)
      [ -f "$prefix/${doc#file:///usr/local/}" ] || fail "$doc is not installed by cmake --install"
      ;;
    *) fail "Documentation= $doc is neither a man page nor a file the install puts in /usr/local" ;;
  esac
done
# shellcheck disable=SC2016  # the unit's own $MAINPID, not the shell's
grep -qx 'ExecReload=kill -HUP $MAINPID' "$unit" || fail "no ExecReload sending SIGHUP"
grep -qx 'Type=notify' "$unit" || fail "not Type=notify"

# verify NAME FILE: systemd-analyze has nothing to say about FILE, with ExecStart at the install.
verify() {
  mkdir -p "$work/$1"
  sed -e "s|^ExecStart=.*|ExecStart=$prefix/bin/ozn|" "$2" >"$work/$1/ozn.service"
  out=$(MANPATH="$prefix/share/man" systemd-analyze verify "$work/$1/ozn.service" 2>&1) ||
    fail "systemd-analyze verify ($1): $out"
  [ -z "$out" ] || fail "systemd-analyze verify ($1) reports: $out"
}
verify contrib "$unit"
# The package's unit, made as debian/rules makes it.
sed -n "/^override_dh_installsystemd:/,/^\t dh_installsystemd/p" "$SRC/debian/rules" |
  grep -oE "\-e '[^']*'" | sed -E "s/^-e '(.*)'$/\1/" >"$work/rules.sed"
[ "$(wc -l <"$work/rules.sed")" = 2 ] || fail "debian/rules: want its two unit rewrites, got: $(cat "$work/rules.sed")"
sed -f "$work/rules.sed" "$unit" >"$work/package.service"
grep -qx 'ExecStart=/usr/bin/ozn' "$work/package.service" || fail "package unit: ExecStart"
grep -qx 'Documentation=man:ozn(8) file:///usr/share/doc/ozn/README.md' "$work/package.service" ||
  fail "package unit: Documentation= [$(grep Documentation "$work/package.service")]"
[ "$(diff "$unit" "$work/package.service" | grep -c '^>')" = 2 ] || fail "the package's unit differs in more than its paths"
verify package "$work/package.service"
echo "ok: the unit and the package's unit verify clean; their documents are installed"
