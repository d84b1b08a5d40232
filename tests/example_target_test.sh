#!/usr/bin/env bash
# The example module get_client for the target, as README.md tells: the
# target build installed (its default: module and SDK), the stand-in of the
# platform's libraries installed apart as a platform root, then the example
# built with CMake (the toolchain file, CMAKE_FIND_ROOT_PATH) and with
# pkg-config and the cross compiler, both with -z defs. Checks that both are
# target shared objects that export GetAPITable and need libKBXClient.so and
# libQAROWebAPI.so, and runs the example's in-process check under EMULATOR.
# usage: example_target_test.sh BUILD_DIR EXAMPLE_DIR SCRATCH TOOLCHAIN DEPS_PREFIX CXX READELF EMULATOR...
set -euo pipefail
build=$1 example=$2 scratch=$3 toolchain=$4 deps=$5 cxx=$6 readelf=$7
shift 7
emulator=("$@")
rm -rf "$scratch"
mkdir -p "$scratch/pkgconfig"
sdk=$scratch/sdk platform=$scratch/platform
fail=0
# Runs a step quietly; shows its output when it fails.
quiet() {
  "$@" >"$scratch/step.log" 2>&1 || { cat "$scratch/step.log"; return 1; }
}

quiet cmake --install "$build" --prefix "$sdk"
quiet cmake --install "$build" --component devhost --prefix "$platform"

quiet cmake -S "$example" -B "$scratch/cmake" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DKBX_TARGET_DEPS_PREFIX="$deps" \
  -DCMAKE_FIND_ROOT_PATH="$sdk;$platform"
quiet cmake --build "$scratch/cmake"

# shellcheck disable=SC2046 # the flags are words
(export PKG_CONFIG_LIBDIR="$sdk/lib/pkgconfig:$deps/lib/pkgconfig" &&
  "$cxx" -std=c++17 -fPIC -shared -fvisibility=hidden -fvisibility-inlines-hidden -Wl,-z,defs \
    -Wl,--version-script="$example/get_client.map" -o "$scratch/pkgconfig/libget_client.so" \
    "$example/get_client.cpp" $(pkg-config --cflags --libs kbxclient) -L"$platform/lib")

for module in "$scratch/cmake/libget_client.so" "$scratch/pkgconfig/libget_client.so"; do
  header=$("$readelf" -h "$module")
  if ! grep -Eq 'Class:[[:space:]]+ELF32$' <<<"$header" || ! grep -q 'big endian' <<<"$header" ||
    ! grep -Eq 'Machine:[[:space:]]+PowerPC$' <<<"$header"; then
    echo "$module is not a 32-bit big-endian PowerPC file"
    fail=1
  fi
  needed=$("$readelf" -d -W "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  for soname in libKBXClient.so libQAROWebAPI.so; do
    grep -qxF "$soname" <<<"$needed" || { echo "$module does not need $soname"; fail=1; }
  done
  exports=$("$readelf" --dyn-syms -W "$module" | awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" { print $8 }' | grep -v '^$' | sort -u | tr '\n' ' ')
  [ "$exports" = "GetAPITable " ] || { echo "$module exports: $exports"; fail=1; }
done

"${emulator[@]}" -E LD_LIBRARY_PATH="$sdk/lib:$platform/lib:$deps/lib" \
  "$scratch/cmake/get_client_check" || fail=1

[ $fail -eq 0 ] && echo "example module for the target: built with CMake and pkg-config, checked under emulation"
exit $fail
