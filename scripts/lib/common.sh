# Shared by the scripts: installing what is missing and building.
# shellcheck shell=bash

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

say() { printf '%s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# apt_lists_missing: true while apt holds no package lists (nothing there but its lock).
apt_lists_missing() {
  local f
  for f in /var/lib/apt/lists/* /var/lib/apt/lists/.[!.]*; do
    [ -e "$f" ] || continue
    case "${f##*/}" in *lock*) ;; *) return 1 ;; esac
  done
  return 0
}

# need_packages PKG...: installs, with apt-get, only the packages not yet installed.
need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  say "installing: ${missing[*]}"
  if [ ! -f /var/lib/ozn-apt-updated ] || apt_lists_missing; then
    as_root apt-get update -qq
    { as_root mkdir -p /var/lib && as_root touch /var/lib/ozn-apt-updated; } || true
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# The packages the scripts that source this file install.
# shellcheck disable=SC2034
BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libboost1.81-dev libcurl4-openssl-dev zlib1g-dev
  libsystemd-dev prometheus-cpp-dev python3 libssl-dev libfstrm-dev)
# What scripts/package needs on top of BUILD_PACKAGES (tests/e2e/package_test.sh runs it).
# shellcheck disable=SC2034
PACKAGE_PACKAGES=(build-essential dpkg-dev debhelper lintian)
# shellcheck disable=SC2034
TEST_PACKAGES=("${PACKAGE_PACKAGES[@]}" googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format shellcheck curl knot-dnsutils bind9-dnsutils python3 procps
  iproute2 ca-certificates
  unbound dnsdist make prometheus fstrm-bin bind9-utils systemd man-db bind9 zonemaster-cli
  util-linux)

# build DIR [cmake args...]: configures (once) and builds the tree in DIR.
build() {
  local dir="$1"
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$JOBS"
}
