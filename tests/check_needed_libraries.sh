#!/usr/bin/env bash
# Fails unless LIB names each of the platform's libraries of RULES (the
# "library SONAME platform" lines of sdk/appliance_rules.txt) among its
# needed libraries, so that the host's loader brings in the platform
# libraries that the module calls.
# usage: check_needed_libraries.sh READELF LIB RULES
set -euo pipefail
readelf=$1 lib=$2 rules=$3

platform=$(awk '$1 == "library" && $3 == "platform" { print $2 }' "$rules")
[ -n "$platform" ] || { echo "$rules names no platform library"; exit 1; }
needed=$("$readelf" -d -W "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
status=0
for soname in $platform; do
  if ! grep -qxF "$soname" <<<"$needed"; then
    echo "$lib does not need $soname"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$lib needs:" $platform
exit $status
