#!/usr/bin/env bash
# Fails unless LIB names each given SONAME among its needed libraries, so that
# the host's loader brings in the platform libraries that the module calls.
# usage: check_needed_libraries.sh READELF LIB SONAME...
set -euo pipefail
readelf=$1 lib=$2
shift 2

needed=$("$readelf" -d -W "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
status=0
for soname in "$@"; do
  if ! grep -qxF "$soname" <<<"$needed"; then
    echo "$lib does not need $soname"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$lib needs: $*"
exit $status
