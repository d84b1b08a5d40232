#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Runs apt-get only when something is missing; uses sudo when not root.
# Prints one line to stderr: that nothing is missing, or what it installs.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config binutils
  libjsoncpp-dev
  libelf-dev
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev
  clang libclang-rt-14-dev
  libmicrohttpd-dev libcpp-httplib-dev
  wrk
  gcovr
  abigail-tools
  dpkg-dev debhelper fakeroot lintian file
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "[setup] Debian packages: all ${#packages[@]} installed" >&2
  exit 0
fi

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "[setup] Debian packages: installing ${#missing[@]} (${missing[*]}); a minute or two on a fresh machine" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
