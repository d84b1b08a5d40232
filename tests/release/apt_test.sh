#!/usr/bin/env bash
# The Debian packages as a build machine takes them: in a fresh bookworm
# root made by mmdebstrap, with no checkout of this project in it, apt
# installs them from the files with what they depend on from bookworm's own
# archive; a module of another team (tests/kit_modules/thread_local, not the
# example) is built for the appliance with the installed toolchain file,
# checked by kbx-check and its test run under qemu-user, then the same for
# the PC; the packages are upgraded to a new revision (REVISION2, the same
# release packaged with KBX_DEB_REVISION=2), removed and purged, and the
# root must then hold what it held before they came.
#
# Skips (exit 77) with the reason when it cannot run here: no mmdebstrap,
# not root, no Debian mirror reachable through apt's sources, or no second
# revision. The archives that apt downloads are kept in CACHE between runs.
# usage: apt_test.sh PACKAGES REVISION2 TOP CACHE
set -euo pipefail
packages=$(realpath "$1") revision2=$(realpath -m "$2") top=$(realpath "$3") cache=$(realpath -m "$4")
skip() {
  echo "skipped: $*"
  exit 77
}
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed (tools/setup-debian.sh)"
[ "$(id -u)" -eq 0 ] || skip "mmdebstrap's chroot needs root"
compgen -G "$revision2/*.deb" >/dev/null ||
  skip "no second revision in $revision2 (KBX_DEB_REVISION=2 tools/package.sh $revision2)"
# The first mirror of apt's sources, reached on its port within a few seconds.
# shellcheck disable=SC2016 # apt's format, not the shell's
mirror=$(apt-get indextargets --format '$(URI)' 2>/dev/null | grep -m1 -E '^https?://' || true)
[ -n "$mirror" ] || skip "apt's sources name no Debian mirror (/etc/apt/sources.list*)"
host=${mirror#*://} host=${host%%/*}
port=80
[[ $mirror == https://* ]] && port=443
timeout 10 bash -c "exec 3<>/dev/tcp/${host%%:*}/$port" 2>/dev/null ||
  skip "the mirror $host is not reachable"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kbx-apt-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/in/r1" "$scratch/in/r2" "$cache"
cp "$packages"/*.deb "$scratch/in/r1/"
cp "$revision2"/*.deb "$scratch/in/r2/"
rm -f "$scratch"/in/*/*-dbgsym_*.deb "$scratch"/in/*/*_powerpc.deb
cp -r "$top/tests/kit_modules/thread_local" "$scratch/in/module"

# The steps in the root, as root of it.
cat >"$scratch/in/steps.sh" <<'EOF'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd /tmp/kbx
apt_get() { apt-get -y --no-install-recommends -o Dpkg::Use-Pty=0 -q=2 "$@"; }
# What the root holds: its files, less those that apt, dpkg and the logs
# change on any install.
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache -o -path /var/log \) -prune \
    -o -print | sort
}
ours() { dpkg-query -W -f '${Package} ${Version}\n' 'libkbxclient*' 'kbx*' 2>/dev/null | grep -v ' $' || true; }
step() { echo "== $*"; }
# Runs a step quietly; shows its output when it fails.
quiet() { "$@" >/tmp/kbx/step.log 2>&1 || { cat /tmp/kbx/step.log; return 1; }; }

step "the build machine's tools"
quiet apt_get install cmake ninja-build g++ pkg-config g++-powerpc-linux-gnu qemu-user
snapshot >/tmp/kbx/before

step "apt installs the appliance's kit and kbx-check from the files"
quiet apt_get install ./r1/libkbxclient-dev-powerpc-cross_*_all.deb \
  ./r1/kbxclient-platform-powerpc-cross_*_all.deb ./r1/kbx-check_*_amd64.deb
step "a module for the appliance, with the installed toolchain file"
quiet cmake -S module -B build-ppc -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=/usr/powerpc-linux-gnu/share/kbx/toolchains/powerpc-linux-gnu.cmake
quiet cmake --build build-ppc
readelf -h build-ppc/libcounter.so | grep -E 'Machine:[[:space:]]+PowerPC$'
kbx-check build-ppc/libcounter.so 2>&1 | tee check.log
! grep -F 'table was not read' check.log
ctest --test-dir build-ppc --output-on-failure | grep -F '100% tests passed'

step "apt installs the PC's packages from the files"
quiet apt_get install ./r1/libkbxclient_*_amd64.deb ./r1/libkbxclient-dev_*_amd64.deb \
  ./r1/kbx-host_*_amd64.deb
step "the module for the PC"
quiet cmake -S module -B build-pc -G Ninja -DCMAKE_BUILD_TYPE=Release
quiet cmake --build build-pc
ctest --test-dir build-pc --output-on-failure | grep -F '100% tests passed'
kbx-check build-pc/libcounter.so
kbx-host --module build-pc/libcounter.so --version

step "upgrade to the new revision"
first=$(ours)
quiet apt_get install ./r2/*.deb
second=$(ours)
echo "$second"
[ "$(sed 's/-1$/-2/' <<<"$first")" = "$second" ] || { echo "upgraded from: $first"; exit 1; }

step "remove, then purge"
mapfile -t names < <(ours | cut -d' ' -f1)
quiet apt_get remove "${names[@]}"
# Removed, they are known to dpkg alone (apt's lists never had them).
quiet dpkg --purge "${names[@]}"
quiet apt_get autoremove --purge
left=$(ours)
[ -z "$left" ] || { echo "still installed: $left"; exit 1; }
dpkg -l | awk '$1 != "ii"' | grep -E 'kbx' && { echo "packages left in a state"; exit 1; }
snapshot >/tmp/kbx/after
if ! diff /tmp/kbx/before /tmp/kbx/after; then
  echo "the root holds other files than before the packages (above)"
  exit 1
fi
echo "installed, built, upgraded, removed and purged: nothing left"
EOF

status=0
# shellcheck disable=SC2016 # "$1", the root, is mmdebstrap's hooks' own
mmdebstrap --variant=apt --skip=download/empty \
  --setup-hook='mkdir -p "$1"/var/cache/apt/archives' \
  --setup-hook="sync-in '$cache' /var/cache/apt/archives" \
  --customize-hook="copy-in '$scratch/in' /tmp" \
  --customize-hook='mv "$1"/tmp/in "$1"/tmp/kbx' \
  --customize-hook='chroot "$1" bash /tmp/kbx/steps.sh' \
  --customize-hook="sync-out /var/cache/apt/archives '$cache'" \
  bookworm /dev/null >"$scratch/log" 2>&1 || status=$?
grep -v '^I: ' "$scratch/log" || true
[ $status -eq 0 ] || { echo "mmdebstrap failed ($status)"; exit 1; }
grep -q 'nothing left$' "$scratch/log" || { echo "the steps did not all run"; exit 1; }
