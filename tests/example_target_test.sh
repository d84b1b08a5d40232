#!/usr/bin/env bash
# The example module get_client for the target, as docs/appliance.md tells: the
# target build installed (its default: module and SDK), the stand-in of the
# platform's libraries installed apart as a platform root, then the example
# built with CMake and kbx_add_module (the toolchain file,
# CMAKE_FIND_ROOT_PATH) in Debug and Release, and with pkg-config, the cross
# compiler and kbxclient.pc's module flags (and two modules of ordinary
# C++17 so, tests/kit_modules/everyday). kbx-check of the SDK passes each;
# each is a target shared object that exports GetAPITable and needs
# libKBXClient.so and libQAROWebAPI.so; the example's in-process check runs
# through CTest under the emulator of the toolchain file.
# usage: example_target_test.sh BUILD_DIR EXAMPLE_DIR SCRATCH TOOLCHAIN DEPS_PREFIX CXX READELF
set -euo pipefail
build=$1 example=$2 scratch=$3 toolchain=$4 deps=$5 cxx=$6 readelf=$7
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

# With CMake and kbx_add_module, without optimisation and with: each link
# checked by the kit's kbx-check, the in-process check run by CTest under the
# emulator.
for type in Debug Release; do
  quiet cmake -S "$example" -B "$scratch/cmake-$type" -G Ninja -DCMAKE_BUILD_TYPE=$type \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DKBX_TARGET_DEPS_PREFIX="$deps" \
    -DCMAKE_FIND_ROOT_PATH="$sdk;$platform"
  quiet cmake --build "$scratch/cmake-$type"
  quiet ctest --test-dir "$scratch/cmake-$type" --output-on-failure -V
  grep -q 'get_client_check: ok' "$scratch/step.log" || { cat "$scratch/step.log"; fail=1; }
done

# With pkg-config and the cross compiler, without optimisation, with the
# kit's module flags.
# shellcheck disable=SC2046 # the flags are words
(export PKG_CONFIG_LIBDIR="$sdk/lib/pkgconfig:$deps/lib/pkgconfig" &&
  "$cxx" -std=c++17 $(pkg-config --variable=module_cflags kbxclient) \
    -o "$scratch/pkgconfig/libget_client.so" "$example/get_client.cpp" \
    $(pkg-config --variable=module_ldflags kbxclient) $(pkg-config --cflags --libs kbxclient) \
    -L"$platform/lib")
"$sdk/bin/kbx-check" --library-path "$platform/lib" "$scratch/pkgconfig/libget_client.so" || fail=1

# Ordinary C++17 through the same flags, which bring the kit's runtime
# floor: threads, exceptions, <filesystem> at -O0 pass kbx-check too.
everyday=$example/../../tests/kit_modules/everyday
for row in combined filesystem; do
  # shellcheck disable=SC2046 # the flags are words
  (export PKG_CONFIG_LIBDIR="$sdk/lib/pkgconfig:$deps/lib/pkgconfig" &&
    "$cxx" -std=c++17 -O0 $(pkg-config --variable=module_cflags kbxclient) \
      -o "$scratch/pkgconfig/libeveryday_$row.so" "$everyday/$row.cpp" \
      $(pkg-config --variable=module_ldflags kbxclient) $(pkg-config --cflags --libs kbxclient) \
      -L"$platform/lib") || fail=1
  "$sdk/bin/kbx-check" --library-path "$platform/lib" "$scratch/pkgconfig/libeveryday_$row.so" ||
    fail=1
done

for module in "$scratch"/cmake-{Debug,Release}/libget_client.so "$scratch"/pkgconfig/lib*.so; do
  header=$("$readelf" -h "$module")
  if ! grep -Eq 'Class:[[:space:]]+ELF32$' <<<"$header" || ! grep -q 'big endian' <<<"$header" ||
    ! grep -Eq 'Machine:[[:space:]]+PowerPC$' <<<"$header"; then
    echo "$module is not a 32-bit big-endian PowerPC file"
    fail=1
  fi
  exports=$("$readelf" --dyn-syms -W "$module" | awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" { print $8 }' | grep -v '^$' | sort -u | tr '\n' ' ')
  [ "$exports" = "GetAPITable " ] || { echo "$module exports: $exports"; fail=1; }
  needed=$("$readelf" -d -W "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  # The everyday modules call nothing of the toolkit.
  [[ $module == */libget_client.so ]] || continue
  for soname in libKBXClient.so libQAROWebAPI.so; do
    grep -qxF "$soname" <<<"$needed" || { echo "$module does not need $soname"; fail=1; }
  done
done

[ $fail -eq 0 ] && echo "example module for the target: built with CMake and pkg-config, checked under emulation"
exit $fail
