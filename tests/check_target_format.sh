#!/usr/bin/env bash
# Checks that LIB is a 32-bit big-endian PowerPC shared object whose gTable
# symbol is 32 bytes: one entry of four 32-bit words and the empty entry.
# usage: check_target_format.sh LIB READELF
set -euo pipefail
lib=$1 readelf=$2

header=$("$readelf" -h "$lib")
fail=0
expect() {
  if ! grep -Eq "$2" <<<"$header"; then
    echo "$lib: expected $1, readelf -h says:"
    grep -E "$3" <<<"$header" || true
    fail=1
  fi
}
expect "ELF32" 'Class:[[:space:]]+ELF32$' 'Class:'
expect "big endian" 'Data:.*big endian' 'Data:'
expect "a shared object" 'Type:[[:space:]]+DYN' 'Type:'
expect "PowerPC" 'Machine:[[:space:]]+PowerPC$' 'Machine:'

# The name carries its version node (gTable@@KBXCLIENT_1.0).
size=$("$readelf" --dyn-syms -W "$lib" | awk '$8 == "gTable" || $8 ~ /^gTable@/ { print $3 }')
if [ "$size" != 32 ]; then
  echo "$lib: gTable is ${size:-missing} bytes, expected 32"
  fail=1
fi
[ $fail -eq 0 ] && echo "$lib: ELF32 big-endian PowerPC shared object, gTable 32 bytes"
exit $fail
