#!/usr/bin/env bash
# libKBXClient.so for the target in the build types that the preset does not
# build, Debug (no optimisation, where GCC's headers keep their calls of
# newer runtime helpers) and RelWithDebInfo: each needs no newer runtime
# than the oldest target runtime (check_runtime_versions.sh, by kbx-check).
# usage: target_build_types_test.sh SOURCE_DIR SCRATCH TOOLCHAIN DEPS_PREFIX KBX_CHECK
set -euo pipefail
source=$1 scratch=$2 toolchain=$3 deps=$4 check=$5
rm -rf "$scratch"
quiet() {
  mkdir -p "$scratch"
  "$@" >"$scratch/step.log" 2>&1 || { cat "$scratch/step.log"; return 1; }
}
quiet cmake -S "$source" -B "$scratch" -G "Ninja Multi-Config" \
  -DCMAKE_CONFIGURATION_TYPES="Debug;RelWithDebInfo" -DKBX_BUILD_TESTS=OFF -DKBX_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKBX_TARGET_DEPS_PREFIX="$deps"
fail=0
for type in Debug RelWithDebInfo; do
  quiet cmake --build "$scratch" --config $type --target KBXClient
  echo "$type:"
  bash "$source/tests/check_runtime_versions.sh" "$check" "$scratch/lib/$type/libKBXClient.so" \
    "$source/sdk/appliance_rules.txt" "$source/docs/appliance.md" || fail=1
done
exit $fail
