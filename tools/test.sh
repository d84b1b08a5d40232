#!/usr/bin/env bash
# The whole suite from nothing: installs what is missing, then configures,
# builds and tests every preset named in KBX_TEST_PRESETS (by default: the
# debug build, AddressSanitizer, ThreadSanitizer, coverage, fuzzing, the
# appliance's PowerPC build under emulation on two CPU models, the same
# through a vendor-SDK-shaped toolchain, and the benchmarks, which are only
# built: for the PC by the bench preset, for the appliance by the ppc preset).
# Pass preset names as arguments to run only those.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || read -r -a presets <<<"${KBX_TEST_PRESETS:-dev asan tsan coverage fuzz ppc ppc-sdk bench}"

bash tools/setup-debian.sh
for preset in "${presets[@]}"; do
  echo "== $preset"
  # The appliance build needs JsonCpp, GoogleTest and Google Benchmark built
  # for the target; they are kept in the build tree and built once.
  case $preset in ppc | ppc-sdk) bash tools/build-target-deps.sh build/ppc-deps ;; esac
  # A cross toolchain and sysroot shaped like an appliance vendor's SDK.
  [ "$preset" != ppc-sdk ] || bash tools/make-sdk-kit.sh build/ppc-sdk-kit build/ppc-deps
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  [ "$preset" != coverage ] || cmake --build --preset coverage --target coverage_reset
  # The benchmarks are measured by hand (bench/README.md); here they only
  # have to build.
  [ "$preset" = bench ] || ctest --preset "$preset"
  # The same target build once more on an embedded core (qemu's CPU model is
  # chosen when the tests run).
  [ "$preset" != ppc ] || ctest --preset ppc-e300c3
  # The coverage report is for reading (build/coverage/coverage/index.html);
  # it fails nothing.
  [ "$preset" != coverage ] || cmake --build --preset coverage --target coverage
done
