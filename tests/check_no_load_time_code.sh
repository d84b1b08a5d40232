#!/usr/bin/env bash
# Fails when LIB holds static initialisation code: compiler-made initialiser
# functions, or more initialiser entries than the empty REFERENCE library
# that the same toolchain builds.
# usage: check_no_load_time_code.sh LIB REFERENCE NM READELF
set -euo pipefail
lib=$1 reference=$2 nm=$3 readelf=$4

initialisers=$("$nm" "$lib" | grep -E '_GLOBAL__(sub_)?I_' || true)
if [ -n "$initialisers" ]; then
  echo "static initialisers in $lib:"
  echo "$initialisers"
  exit 1
fi

# Size of a section, 0 when the file has none.
section_size() {
  local hex
  hex=$("$readelf" -S -W "$1" | awk -v name="$2" '
    { for (i = 1; i < NF; i++) if ($i == name) { print $(i + 4); exit } }')
  echo $((16#${hex:-0}))
}

for section in .init_array .ctors .preinit_array; do
  have=$(section_size "$lib" "$section")
  base=$(section_size "$reference" "$section")
  if [ "$have" -gt "$base" ]; then
    echo "$lib has $have bytes of $section, the empty reference $base"
    exit 1
  fi
done
echo "no load-time code in $lib"
