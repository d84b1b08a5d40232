#!/usr/bin/env bash
# The whole suite from nothing: installs what is missing, then configures,
# builds and tests every preset named in KBX_TEST_PRESETS ("dev asan" by
# default). Pass preset names as arguments to run only those.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || read -r -a presets <<<"${KBX_TEST_PRESETS:-dev asan}"

bash tools/setup-debian.sh
for preset in "${presets[@]}"; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
