#!/usr/bin/env bash
# Checks that LIB binds the names it defines inside itself: no dynamic
# relocation of LIB names a symbol that LIB defines, since the loader could
# resolve such a relocation to another object's symbol of the same name.
# usage: check_own_bindings.sh LIB READELF NM
set -euo pipefail
lib=$1 readelf=$2 nm=$3

defined=$("$nm" -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' |
  LC_ALL=C sort -u)
# Relocation lines: offset, info, type, symbol value, symbol name [+ addend].
relocated=$("$readelf" -rW "$lib" | awk '$1 ~ /^[0-9a-f]+$/ && NF >= 5 { print $5 }' |
  sed 's/@.*//' | LC_ALL=C sort -u)
own=$(LC_ALL=C comm -12 <(echo "$defined") <(echo "$relocated"))
if [ -n "$own" ]; then
  echo "$lib: dynamic relocations against names it defines itself:"
  "$readelf" -rW "$lib" | grep -F -w -f <(echo "$own")
  exit 1
fi
if [ -z "$relocated" ]; then
  echo "$lib: readelf -r listed no relocation with a symbol; the check read nothing"
  exit 1
fi
echo "$lib: $(echo "$defined" | wc -l) defined names, no relocation against any of them"
