#!/usr/bin/env bash
# What the bounds hold under abuse (lib/bounds.py): stalled /names readers across passes, a record
# far larger than a piece, compact alias listings, the metrics port under held connections, and a
# standard output nobody reads; each load bounded, on loopback. Appends Markdown rows to
# $BENCH_OUT.
#
#   BENCH_BOUNDS="readers listing"   only these scenarios
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/../lib/common.sh"

need_packages python3

BENCH_BUILD="${BENCH_BUILD:-$ROOT/build/bench}"
OZN_BIN="$BENCH_BUILD/cmd/ozn/ozn"
PEER_BIN="$BENCH_BUILD/tools/ozn-demopeer"
if [ ! -x "$OZN_BIN" ] || [ ! -x "$PEER_BIN" ]; then
  need_packages "${BUILD_PACKAGES[@]}"
  build "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOZN_BENCH=ON
fi

say "bounds bench: ${BENCH_BOUNDS:-every scenario}"
{
  echo
  echo "| bounds under abuse | figures |"
  echo "|---|---|"
  # shellcheck disable=SC2086 # the scenario names are words
  python3 "$HERE/lib/bounds.py" "$OZN_BIN" "$PEER_BIN" ${BENCH_BOUNDS:-}
} | tee -a "${BENCH_OUT:-/dev/null}"
