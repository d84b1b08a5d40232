#!/usr/bin/env bash
# Fails when LIB needs a newer C or C++ runtime symbol version than the
# oldest target runtime, by kbx-check's own rules (runtime-floor,
# private-runtime: the "floor" lines of RULES, sdk/appliance_rules.txt), or
# when DOC's line that begins with "Oldest target runtime:" does not state
# the floor's GLIBC_, GLIBCXX_ and CXXABI_ versions. Prints kbx-check's lines.
# usage: check_runtime_versions.sh KBX_CHECK LIB RULES DOC (docs/appliance.md)
set -euo pipefail
check=$1 lib=$2 rules=$3 doc=$4

floors=$(awk '$1 == "floor" { print $2 }' "$rules" | tr "\n" " ")
floors=${floors% }
[ -n "$floors" ] || { echo "$rules has no floor lines"; exit 1; }
stated=$(grep -m1 '^Oldest target runtime:' "$doc" || true)

fail=0
for floor in $floors; do
  case ${floor%_*} in
    GLIBC | GLIBCXX | CXXABI)
      grep -q "\b$floor\b" <<<"$stated" || { echo "$doc's runtime line does not state $floor"; fail=1; } ;;
  esac
done

status=0
lines=$("$check" "$lib" 2>&1) || status=$?
[ -z "$lines" ] || printf '%s\n' "$lines"
if [ $status -eq 2 ]; then
  echo "kbx-check could not read $lib"
  fail=1
fi
if grep -qE '^[^:]*: (runtime-floor|private-runtime):' <<<"$lines"; then
  echo "$lib needs a newer runtime than the oldest target runtime ($floors)"
  fail=1
fi
[ $fail -ne 0 ] || echo "$lib needs no runtime beyond the floor: $floors"
exit $fail
