#!/usr/bin/env bash
# Runs one libFuzzer target for SECONDS from a fresh copy of its SEEDS in
# WORKDIR, and prints the number of executions. Fails on any crash, leak,
# sanitizer report, broken expectation or time-out of a single input.
# usage: run_fuzzer.sh FUZZER SEEDS WORKDIR SECONDS
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
name=$(basename "$fuzzer")

rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
cp "$seeds"/* "$work/corpus/"
log=$work/fuzz.log

status=0
"$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1 || status=$?

if [ "$status" -ne 0 ]; then
  tail -n 80 "$log"
  echo "$name failed (exit $status); inputs kept in $work/artifacts:"
  ls -l "$work/artifacts"
  exit 1
fi
grep -E '^#[0-9]+[[:space:]]+DONE|^Done [0-9]+ runs' "$log"
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
echo "$name: $runs executions in $seconds s, corpus of $(ls "$work/corpus" | wc -l) inputs"
