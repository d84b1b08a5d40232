#!/usr/bin/env bash
# The whole suite from nothing: installs what is missing, then configures,
# builds and tests every preset named in KBX_TEST_PRESETS (by default: the
# debug build, AddressSanitizer, ThreadSanitizer, coverage, fuzzing, the
# appliance's PowerPC build under emulation on two CPU models, the same
# through a vendor-SDK-shaped toolchain, and the benchmarks, which are only
# built: for the PC by the bench preset, for the appliance by the ppc preset;
# last "packages": tools/package.sh's release artifacts, lintian their gate,
# then the example module built from each kind alone, tests/release/).
# Pass preset names as arguments to run only those. JOBS=N limits the
# parallel jobs of the builds and of the target's dependencies (default: one
# per core). Each set-up step prints one line to stderr before it starts.
#
# A preset that fails to build or test does not stop the others. The run
# ends with a summary, one line per preset (and per CPU model of ppc) with
# its passed and failed tests and its time, then "N passed, N failed" for
# the whole run; the exit status is 1 when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || read -r -a presets <<<"${KBX_TEST_PRESETS:-dev asan tsan coverage fuzz ppc ppc-sdk bench packages}"

if [ -n "${JOBS:-}" ]; then
  export JOBS CMAKE_BUILD_PARALLEL_LEVEL=$JOBS
fi
# Prints the line of a set-up step to stderr.
say() { echo "[test] $*" >&2; }

bash tools/setup-debian.sh
summary=()
all_passed=0 all_failed=0 status=0

# Runs ctest with ARGS and adds its counts to the summary line of NAME,
# which took the time since START. Returns ctest's status.
run_tests() { # run_tests NAME START ARGS...
  local name=$1 start=$2 log rc=0 counts passed=0 failed=0 failed_names
  shift 2
  log=$(mktemp)
  ctest "$@" 2>&1 | tee "$log" || rc=$?
  # "97% tests passed, 3 tests failed out of 100"
  counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$log" | tail -n 1)
  # ctest's last "The following tests FAILED:" list (a test may print an
  # inner ctest's before it), one "	 12 - Suite.Name (Failed)" a line;
  # tests that did not run are not failures.
  failed_names=$(awk '
    /^The following tests FAILED:/ { names = ""; on = 1; next }
    on && /^[[:space:]]*[0-9]+ - / {
      line = $0
      sub(/^[[:space:]]*[0-9]+ - /, "", line)
      if (line !~ /[(](Not Run|Skipped|Disabled)[)]$/) { sub(/ [(][^()]*[)]$/, "", line); names = names line " " }
      next
    }
    { on = 0 }
    END { print names }' "$log")
  rm -f "$log"
  if [ -n "$counts" ]; then
    failed=${counts% *}
    passed=$((${counts#* } - failed))
  elif [ $rc -ne 0 ]; then
    failed=1  # ctest itself failed before counting
  fi
  all_passed=$((all_passed + passed)) all_failed=$((all_failed + failed))
  summary+=("$(printf '%-12s %5d passed, %3d failed, %5d s' "$name:" "$passed" "$failed" $((SECONDS - start)))")
  [ "$failed" -eq 0 ] || [ -z "$failed_names" ] || summary+=("  $name failed: ${failed_names% }")
  return $rc
}

for preset in "${presets[@]}"; do
  echo "== $preset"
  start=$SECONDS
  if [ "$preset" = packages ]; then
    say "packages: release trees, packages and lintian (build/package, build/packages)"
    # The second revision first, for the upgrade of tests/release/apt_test.sh.
    if KBX_DEB_REVISION=2 bash tools/package.sh build/packages-r2 >/dev/null && bash tools/package.sh &&
      cmake -S tests/release -B build/release-tests >/dev/null; then
      run_tests packages "$start" --test-dir build/release-tests --output-on-failure || status=1
    else
      summary+=("$(printf '%-12s build failed, %5d s' "$preset:" $((SECONDS - start)))")
      all_failed=$((all_failed + 1)) status=1
    fi
    continue
  fi
  if ! {
    # The appliance build needs JsonCpp, GoogleTest and Google Benchmark
    # built for the target; they are kept in the build tree and built once.
    case $preset in
      ppc | ppc-sdk)
        say "$preset: target dependencies (build/ppc-deps; built once, a few minutes)"
        bash tools/build-target-deps.sh build/ppc-deps
        ;;
    esac &&
      # A cross toolchain and sysroot shaped like an appliance vendor's SDK.
      { [ "$preset" != ppc-sdk ] || { say "ppc-sdk: the vendor-SDK-shaped kit (build/ppc-sdk-kit)" &&
        bash tools/make-sdk-kit.sh build/ppc-sdk-kit build/ppc-deps; }; } &&
      say "$preset: configuring (build/$preset)" &&
      cmake --preset "$preset" >/dev/null &&
      say "$preset: building" &&
      cmake --build --preset "$preset" &&
      { [ "$preset" != coverage ] || cmake --build --preset coverage --target coverage_reset; }
  }; then
    summary+=("$(printf '%-12s build failed, %5d s' "$preset:" $((SECONDS - start)))")
    all_failed=$((all_failed + 1)) status=1
    continue
  fi
  # The benchmarks are measured by hand (bench/README.md); here they only
  # have to build.
  if [ "$preset" = bench ]; then
    summary+=("$(printf '%-12s built, %5d s' "$preset:" $((SECONDS - start)))")
    continue
  fi
  say "$preset: testing"
  run_tests "$preset" "$start" --preset "$preset" || status=1
  # The same target build once more on an embedded core (qemu's CPU model is
  # chosen when the tests run).
  [ "$preset" != ppc ] || run_tests ppc-e300c3 "$SECONDS" --preset ppc-e300c3 || status=1
  # The coverage report is for reading (build/coverage/coverage/index.html);
  # it fails nothing.
  [ "$preset" != coverage ] || cmake --build --preset coverage --target coverage || status=1
done

# The summary is kept in build/test-summary.txt as well, where
# tools/reliability-figures.sh reads it for docs/reliability.md.
mkdir -p build
{
  printf '%s\n' "${summary[@]}"
  echo "$all_passed passed, $all_failed failed"
} >build/test-summary.txt
echo "== summary"
cat build/test-summary.txt
exit $status
