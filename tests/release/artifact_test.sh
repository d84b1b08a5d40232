#!/usr/bin/env bash
# The example module get_client built from one kind of release artifact
# alone, as a team that takes it would, in a fresh directory outside this
# tree, with a copy of the example's sources:
#   target-debs  the cross packages libkbxclient-dev-powerpc-cross and
#                kbxclient-platform-powerpc-cross (the appliance's JsonCpp
#                and the platform's stand-ins) and kbx-check, unpacked into a
#                scratch root with dpkg -x
#   sdk-archive  the SDK archive unpacked alone, its toolchain.cmake
#   pc-debs      the PC's libkbxclient, libkbxclient-dev, kbx-check and
#                kbx-host unpacked into a scratch root
# Each is built with CMake and kbx_add_module (kbx-check of the artifact runs
# after the link) and its in-process check runs through CTest, under qemu for
# the target; for the target the example is also built with pkg-config and
# the cross compiler and checked. The build may read nothing of this tree: a
# path into it in the build directory fails the test. For the PC, kbx-host of
# the package then loads the example next to the packaged libKBXClient.so.
# usage: artifact_test.sh KIND PACKAGES EXAMPLE_DIR
set -euo pipefail
kind=$1 packages=$(realpath "$2") example=$(realpath "$3")
top=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kbx-release-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail=0
# Runs a step quietly; shows its output when it fails.
quiet() {
  "$@" >"$scratch/step.log" 2>&1 || { cat "$scratch/step.log"; return 1; }
}
one() { # one PATTERN: the one file of PACKAGES that matches
  local files
  # shellcheck disable=SC2206 # PATTERN is a glob
  files=("$packages"/$1)
  if [ ${#files[@]} -ne 1 ] || [ ! -f "${files[0]}" ]; then
    echo "no single $1 in $packages" >&2
    exit 1
  fi
  echo "${files[0]}"
}
# Nothing of the toolchain file's environment defaults may come from outside.
unset KBX_TARGET_DEPS_PREFIX KBX_SYSROOT KBX_CROSS_PREFIX PKG_CONFIG_PATH PKG_CONFIG_LIBDIR

cp -r "$example" "$scratch/src"
root=$scratch/root
mkdir -p "$root"
unpack_sdk() { # unpack_sdk DIR: the SDK archive's top directory, unpacked into DIR
  mkdir -p "$1"
  tar -xzf "$(one 'kbxclient-sdk-*-powerpc.tar.gz')" -C "$1"
  echo "$1"/kbxclient-sdk-*
}
configure=()
case $kind in
  target-debs)
    # Debian's cross layout: the kit and the platform's stand-ins below the
    # cross root, kbx-check on PATH, as apt would install them.
    for p in 'libkbxclient-dev-powerpc-cross_*_all.deb' 'kbxclient-platform-powerpc-cross_*_all.deb' \
      'kbx-check_*_amd64.deb'; do
      dpkg -x "$(one "$p")" "$root"
    done
    export PATH=$root/usr/bin:$PATH
    cross=$root/usr/powerpc-linux-gnu
    platform=$cross/kbx-platform
    # The installed toolchain file finds the kit and the platform beside it.
    configure=(-DCMAKE_TOOLCHAIN_FILE="$cross/share/kbx/toolchains/powerpc-linux-gnu.cmake")
    pc_dirs=$cross/lib/pkgconfig:$platform/lib/pkgconfig
    check=$root/usr/bin/kbx-check
    kit_libs=$cross/lib
    standin_libs=$platform/lib
    ;;
  sdk-archive)
    # Anywhere: a path with a space, as the SDK's README allows.
    sdk=$(unpack_sdk "$scratch/any where")
    platform=$sdk/platform
    configure=(-DCMAKE_TOOLCHAIN_FILE="$sdk/toolchain.cmake")
    pc_dirs=$sdk/lib/powerpc-linux-gnu/pkgconfig:$platform/lib/pkgconfig
    check=$sdk/bin/kbx-check
    kit_libs=$sdk/lib/powerpc-linux-gnu
    standin_libs=$platform/lib/powerpc-linux-gnu
    ;;
  pc-debs)
    for p in libkbxclient libkbxclient-dev kbx-check kbx-host; do
      dpkg -x "$(one "${p}_*_$(dpkg-architecture -qDEB_HOST_ARCH).deb")" "$root"
    done
    configure=(-DCMAKE_PREFIX_PATH="$root/usr")
    ;;
  *) echo "unknown kind $kind" >&2 && exit 2 ;;
esac

quiet cmake -S "$scratch/src" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${configure[@]}"
quiet cmake --build "$scratch/build"
quiet ctest --test-dir "$scratch/build" --output-on-failure -V
grep -q 'get_client_check: ok' "$scratch/step.log" || { cat "$scratch/step.log"; fail=1; }
if grep -rlF "$top" "$scratch/build"; then
  echo "the build above read files of $top"
  fail=1
fi
module=$scratch/build/libget_client.so

if [ "$kind" = pc-debs ]; then
  # kbx-host of the package, with the packaged libKBXClient.so, which the
  # example needs, and the example.
  want='{"success":true,"data":{"clients":[{"ip":"10.0.0.7","name":"backup","online":true},{"ip":"192.168.1.31","name":"Laptop","online":false},{"ip":"192.168.1.20","name":"office","online":true},{"ip":"192.168.1.40","name":"phone","online":true}],"offset":0,"total":4}}'
  got=$("$root/usr/bin/kbx-host" --module "$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libKBXClient.so" \
    --module "$module" call QARO.KBX.Example 1 get_client || true)
  [ "$got" = "$want" ] || { echo "kbx-host of the package: $got; expected $want"; fail=1; }
else
  readelf -h "$module" | grep -Eq 'Machine:[[:space:]]+PowerPC$' || { echo "$module is no PowerPC file"; fail=1; }
  # With pkg-config and the cross compiler, the kit's module flags, as the
  # SDK's README reads them (paths with spaces kept whole).
  # shellcheck disable=SC2154 # flags and libs are set by the evals
  (export PKG_CONFIG_LIBDIR=$pc_dirs &&
    eval "flags=($(pkg-config --variable=module_cflags kbxclient) $(pkg-config --cflags kbxclient))" &&
    eval "libs=($(pkg-config --variable=module_ldflags kbxclient) $(pkg-config --libs kbxclient))" &&
    quiet powerpc-linux-gnu-g++ -std=c++17 "${flags[@]}" \
      -o "$scratch/libget_client_pc.so" "$scratch/src/get_client.cpp" \
      "${libs[@]}" -L"$standin_libs") || fail=1
  # The table is read, not skipped: kbx-check says nothing of it when read.
  "$check" --library-path "$kit_libs" --library-path "$standin_libs" \
    --library-path "$platform/lib" "$scratch/libget_client_pc.so" >"$scratch/check.log" 2>&1 ||
    fail=1
  if grep -q 'table was not read' "$scratch/check.log"; then
    cat "$scratch/check.log"
    fail=1
  fi
fi

[ $fail -eq 0 ] && echo "the example module from the $kind alone: built, checked, its test passed"
exit $fail
