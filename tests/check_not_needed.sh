#!/usr/bin/env bash
# Fails when FILE names, among its needed libraries, one whose SONAME matches
# the extended regular expression PATTERN: kbx-host loads the HTTP library and
# what it links only for serve, from a shared object of its own.
# usage: check_not_needed.sh READELF FILE PATTERN
set -euo pipefail
readelf=$1 file=$2 pattern=$3

needed=$("$readelf" -d -W "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
if found=$(grep -E "$pattern" <<<"$needed"); then
  echo "$file needs $found"
  exit 1
fi
echo "$file needs none of: $pattern"
