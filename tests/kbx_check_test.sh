#!/usr/bin/env bash
# kbx-check against the fixtures of tests/kbx_check_fixture.cpp: each module
# that breaks a rule is refused (exit 1) with one line naming the file and
# that rule; the one that keeps every rule passes without a word; the one
# with an extra export passes with the warning; a file that is no ELF breaks
# the shared-object rule, and one that does not exist cannot be read (exit
# 2). The runtime floor holds for target files alone, the table is read for
# files of this machine alone.
# usage: kbx_check_test.sh KBX_CHECK FIXTURE_DIR host|target NOT_ELF_FILE
set -euo pipefail
check=$1 dir=$2 machine=$3 not_elf=$4
# The sanitizers' runtimes come with their builds.
allow=(--allow-needed 'lib*san.so.*')
fail=0

expect() { # expect FILE STATUS RULE: RULE empty for no line at all
  local file=$1 want_status=$2 rule=$3 out status=0
  out=$("$check" "${allow[@]}" "$file" 2>&1) || status=$?
  if [ "$status" -ne "$want_status" ]; then
    printf '%s: exit %s, want %s\n%s\n' "$file" "$status" "$want_status" "$out"
    fail=1
  elif [ -z "$rule" ] && [ -n "$out" ]; then
    printf '%s: want no line, got\n%s\n' "$file" "$out"
    fail=1
  elif [ -n "$rule" ] && ! grep -q "^$file: $rule: " <<<"$out"; then
    printf '%s: want a line "%s: %s: ...", got\n%s\n' "$file" "$file" "$rule" "$out"
    fail=1
  fi
}

rows=(
  "kept|0|"
  "needed_library|1|needed-library"
  "search_path|1|search-path"
  "text_relocation|1|text-relocation"
  "executable_stack|1|executable-stack"
  "no_entry|1|entry-point"
  "own_names|1|own-names"
  "extra_export|0|warning: exports"
)
if [ "$machine" = target ]; then
  rows+=("newer_runtime|1|runtime-floor")
else
  rows+=("newer_runtime|0|" "incomplete_entry|1|api-table")
fi
for row in "${rows[@]}"; do
  IFS='|' read -r name status rule <<<"$row"
  expect "$dir/libkbx_fixture_$name.so" "$status" "$rule"
done
expect "$not_elf" 1 shared-object
expect "$dir/no-such-file.so" 2 "cannot be read"

[ $fail -eq 0 ] && echo "kbx-check: ${#rows[@]} fixtures, each rule named"
exit $fail
