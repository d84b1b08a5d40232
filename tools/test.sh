#!/usr/bin/env bash
# The whole suite from nothing: installs what is missing, then configures,
# builds and tests every preset named in KBX_TEST_PRESETS (by default: the
# debug build, AddressSanitizer, ThreadSanitizer, fuzzing, the appliance's
# PowerPC build under emulation, and the benchmarks, which are only built).
# Pass preset names as arguments to run only those.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || read -r -a presets <<<"${KBX_TEST_PRESETS:-dev asan tsan fuzz ppc bench}"

bash tools/setup-debian.sh
for preset in "${presets[@]}"; do
  echo "== $preset"
  # The appliance build needs JsonCpp and GoogleTest built for the target;
  # they are kept in the build tree and built once.
  [ "$preset" != ppc ] || bash tools/build-target-deps.sh build/ppc-deps
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  # The benchmarks are measured by hand (bench/README.md); here they only
  # have to build.
  [ "$preset" != coverage ] || cmake --build --preset coverage --target coverage_reset
  [ "$preset" = bench ] || ctest --preset "$preset"
  # The coverage report is for reading (build/coverage/coverage/index.html);
  # it fails nothing.
  [ "$preset" != coverage ] || cmake --build --preset coverage --target coverage
done
