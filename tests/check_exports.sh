#!/usr/bin/env bash
# Compares the demangled dynamic symbols that LIB defines with the EXPECTED
# list. Prints the difference and fails when a symbol is added or missing.
# usage: check_exports.sh LIB EXPECTED NM CXXFILT
set -euo pipefail
lib=$1 expected=$2 nm=$3 cxxfilt=$4

# Symbols that the linker itself defines in every shared object.
linker_own='^(_init|_fini|_edata|_end|__bss_start|_SDA_BASE_|_SDA2_BASE_)$'

actual=$("$nm" -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' |
  grep -Ev "$linker_own" | "$cxxfilt" | LC_ALL=C sort -u)
wanted=$(grep -v '^#' "$expected" | sed '/^[[:space:]]*$/d' | LC_ALL=C sort -u)

if [ "$actual" != "$wanted" ]; then
  echo "exported symbols of $lib differ from $expected (< unexpected, > missing):"
  diff <(echo "$actual") <(echo "$wanted") || true
  exit 1
fi
echo "$(echo "$actual" | wc -l) exported symbols, as expected"
