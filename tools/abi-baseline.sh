#!/usr/bin/env bash
# Rewrites the ABI baselines of libKBXClient.so, abi/libKBXClient.<processor>.abi,
# and the public headers beside them, abi/include/, from the release builds of the development machine (preset release) and of
# the appliance (preset ppc, with the target dependencies in build/ppc-deps),
# for a change of the ABI that docs/abi.md allows.
# Pass preset names to rewrite only those.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release ppc)
bash tools/setup-debian.sh
for preset in "${presets[@]}"; do
  [ "$preset" != ppc ] || bash tools/build-target-deps.sh build/ppc-deps
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  cmake --build --preset "$preset" --target abi_baseline
done
git status --short abi/
