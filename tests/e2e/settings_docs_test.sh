#!/usr/bin/env bash
# One table of settings: the variables `ozn --help` lists (the table the settings code is tested
# against) are exactly those of the README's settings table, the manual page's ENVIRONMENT,
# contrib/ozn.default (those set by systemd in a comment, never assigned) and the unit's comment,
# and every variable the service's code reads by name is among them.
#   settings_docs_test.sh OZN SOURCE_DIR
. "$(dirname "$0")/lib.sh"
OZN="$1"
SRC="$2"

"$OZN" --help >"$work/help.txt" || fail "ozn --help failed"
# names FILE: the sorted, distinct names in FILE, one a line.
names() { grep -oE '[A-Z][A-Z0-9]*(_[A-Z0-9]+)+' "$1" | sort -u; }
# same WHAT FILE WANT: FILE's names are WANT's.
same() {
  local d
  if ! d=$(diff <(names "$2") "$3"); then
    fail "$1 and ozn --help differ (< only in $1, > only in --help):
$d"
  fi
}

# The help's environment lines, and those of them systemd sets.
sed -n '/^Environment/,/^$/p' "$work/help.txt" | grep -E '^  [A-Z]' | awk '{print $1}' >"$work/help.raw"
names "$work/help.raw" >"$work/all"
sed -n '/^Environment/,/^$/p' "$work/help.txt" | grep -E '\[set by systemd\]$' | awk '{print $1}' | sort -u >"$work/manager"
comm -23 "$work/all" "$work/manager" >"$work/operator"
[ "$(wc -l <"$work/all")" -ge 20 ] || fail "--help lists only $(wc -l <"$work/all") variables"
[ -s "$work/manager" ] || fail "--help marks no variable as set by systemd"

# README: the first column of the table under "## Settings".
sed -n '/^## Settings$/,/^## /p' "$SRC/README.md" | grep -E '^\| `' | cut -d'|' -f2 >"$work/readme"
same README.md "$work/readme" "$work/all"

# The manual page: each .TP item's name under .SH ENVIRONMENT.
sed -n '/^\.SH ENVIRONMENT$/,/^\.SH [A-Z]/p' "$SRC/debian/ozn.8" | grep -A1 '^\.TP$' |
  grep -E '^\.B [A-Z]' | sed 's/^\.B //' >"$work/man"
same debian/ozn.8 "$work/man" "$work/all"

# /etc/default/ozn: every operator setting assigned (commented out), the rest named in a comment.
grep -oE '^#?[A-Z][A-Z0-9_]*=' "$SRC/contrib/ozn.default" | tr -d '#=' >"$work/default-set"
same "contrib/ozn.default (assignments)" "$work/default-set" "$work/operator"
grep -E '^#' "$SRC/contrib/ozn.default" | grep -vE '^#?[A-Z][A-Z0-9_]*=' >"$work/default-comments"
while read -r name; do
  grep -qw "$name" "$work/default-comments" || fail "contrib/ozn.default does not mention $name"
done <"$work/manager"

# The unit's comment above EnvironmentFile=.
awk '/^# Settings/ { on = 1 } on && /^[^#]/ { exit } on' "$SRC/contrib/ozn.service" >"$work/unit"
same "contrib/ozn.service (settings comment)" "$work/unit" "$work/operator"

# The code: every name the service reads from the environment, by any of its readers.
grep -rhoE '(Env|getenv|env|get)\("[A-Z][A-Z0-9]*(_[A-Z0-9]+)+"' "$SRC/cmd/ozn" | grep -oE '"[^"]+"' |
  tr -d '"' >"$work/code"
grep -rhoE '^ *(\{|Port\{|List\{)"[A-Z][A-Z0-9]*(_[A-Z0-9]+)+"' "$SRC/cmd/ozn/settings" \
  --exclude=table.cpp | grep -oE '"[^"]+"' | tr -d '"' >>"$work/code"
sort -u "$work/code" -o "$work/code"
[ "$(wc -l <"$work/code")" -ge 15 ] || fail "found only $(wc -l <"$work/code") names read in the code"
unlisted=$(comm -23 "$work/code" "$work/all")
[ -z "$unlisted" ] || fail "the code reads variables --help does not list: $unlisted"
echo "ok: $(wc -l <"$work/all") settings, the same in --help, README, ozn(8), ozn.default and the unit"
