#!/usr/bin/env bash
# Runs one libFuzzer target for SECONDS from a fresh copy of its SEEDS in
# WORKDIR, and prints the number of executions. Fails on any crash, leak,
# sanitizer report, broken expectation, out-of-memory or time-out of a single
# input. Made to run for seconds in the suite and for hours by hand:
#   - ASan keeps no allocation stacks (malloc_context_size=0, or
#     KBX_FUZZ_MALLOC_CONTEXT frames). Its store of them never shrinks, and
#     the deep recursion that nested inputs make gives ever new stacks, so a
#     long run's resident size grew past the memory limit without any leak of
#     the code under test (and still grew with 4 frames). A report still
#     shows where the bad access was; replay the input for the stacks of its
#     allocation and release (ASAN_OPTIONS given in the environment come
#     after this one and win).
#   - A single input may run for KBX_FUZZ_TIMEOUT seconds (default 60),
#     against inputs that take well under a second. A time-out is replayed
#     alone with the same limit: when it finishes then, the machine had
#     stalled (on a shared machine, several targets time out in the same
#     second); the stall is logged and the run goes on for the time left, at
#     most 5 times. A time-out that repeats fails the run.
# usage: run_fuzzer.sh FUZZER SEEDS WORKDIR SECONDS
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
name=$(basename "$fuzzer")
timeout=${KBX_FUZZ_TIMEOUT:-60}
export ASAN_OPTIONS="malloc_context_size=${KBX_FUZZ_MALLOC_CONTEXT:-0}${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts" "$work/stalls"
cp "$seeds"/* "$work/corpus/"

fail() {
  tail -n 80 "$1"
  echo "$name failed ($2); inputs kept in $work/artifacts:"
  ls -l "$work/artifacts"
  exit 1
}

end=$((SECONDS + seconds)) part=0 runs=0
while :; do
  left=$((end - SECONDS))
  [ "$left" -gt 0 ] || left=1
  part=$((part + 1))
  log=$work/fuzz.$part.log
  status=0
  "$fuzzer" -max_total_time="$left" -rss_limit_mb=2048 -timeout="$timeout" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1 || status=$?
  runs=$((runs + $(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1 | grep . || echo 0)))
  [ "$status" -ne 0 ] || break

  # A time-out alone, that the input does not repeat, is a stall.
  inputs=("$work/artifacts"/*)
  if [ "${#inputs[@]}" -ne 1 ] || [[ $(basename "${inputs[0]}") != timeout-* ]] ||
    ! grep -q 'ALARM: working on the last Unit for' "$log"; then
    fail "$log" "exit $status"
  fi
  replay=$work/replay.$part.log
  if ! "$fuzzer" -timeout="$timeout" -rss_limit_mb=2048 "${inputs[0]}" >"$replay" 2>&1; then
    fail "$replay" "a time-out of $timeout s that the input repeats"
  fi
  mv "${inputs[0]}" "$work/stalls/"
  echo "$name: a time-out of $timeout s that the input did not repeat (a stall of the machine)," \
    "input in $work/stalls; going on"
  [ "$part" -le 5 ] || fail "$log" "more than 5 stalls"
  [ $((end - SECONDS)) -gt 0 ] || break
done

grep -hE '^#[0-9]+[[:space:]]+DONE|^Done [0-9]+ runs' "$work"/fuzz.*.log || true
echo "$name: $runs executions in $seconds s, corpus of $(ls "$work/corpus" | wc -l) inputs"
