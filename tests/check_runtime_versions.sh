#!/usr/bin/env bash
# Fails when LIB needs a newer C or C++ runtime symbol version than the
# oldest target runtime, the "floor" lines of RULES (sdk/appliance_rules.txt),
# or when DOC's line that begins with "Oldest target runtime:" does not
# state the floor's GLIBC_, GLIBCXX_ and CXXABI_ versions. Prints what LIB
# needs of each family.
# usage: check_runtime_versions.sh READELF LIB RULES DOC (docs/appliance.md)
set -euo pipefail
readelf=$1 lib=$2 rules=$3 doc=$4

floors=$(awk '$1 == "floor" { print $2 }' "$rules")
[ -n "$floors" ] || { echo "$rules has no floor lines"; exit 1; }
stated=$(grep -m1 '^Oldest target runtime:' "$doc" || true)
needs=$("$readelf" -V -W "$lib" | sed -n 's/.*Name: \([A-Z_]*_[0-9.]*\) .*/\1/p' | sort -u)

fail=0
for floor in $floors; do
  family=${floor%_*}
  case $family in
    GLIBC | GLIBCXX | CXXABI)
      grep -q "\b$floor\b" <<<"$stated" || { echo "$doc's runtime line does not state $floor"; fail=1; } ;;
  esac
  newest=$(grep "^${family}_[0-9]" <<<"$needs" | sort -V | tail -n 1 || true)
  if [ -n "$newest" ] && [ "$(printf '%s\n%s\n' "$floor" "$newest" | sort -V | tail -n 1)" != "$floor" ]; then
    echo "$lib needs $newest, newer than the floor's $floor"
    fail=1
  fi
  echo "$family: needs ${newest:-none}, the floor is $floor"
done
exit $fail
