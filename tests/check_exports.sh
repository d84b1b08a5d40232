#!/usr/bin/env bash
# Compares the dynamic symbols that LIB defines, each as its version node and
# its demangled name ("KBXCLIENT_1.0 GetAPITable"), with the EXPECTED list.
# A name without a version shows as "(none) NAME". The nodes' own symbols
# (absolute, unversioned, named after the node) are implied by the names in
# them and left out. Prints
# the difference and fails when a symbol is added, missing or moved.
# usage: check_exports.sh LIB EXPECTED NM CXXFILT
set -euo pipefail
lib=$1 expected=$2 nm=$3 cxxfilt=$4

# Symbols that the linker itself defines in every shared object.
linker_own='^(_init|_fini|_edata|_end|__bss_start|_SDA_BASE_|_SDA2_BASE_)$'

actual=$("$nm" -D --defined-only "$lib" | awk -v own="$linker_own" '
  NF >= 3 {
    name = $3; version = "(none)"
    if ((at = index(name, "@")) > 0) {
      version = substr(name, at); name = substr(name, 1, at - 1)
      sub(/^@+/, "", version)
    }
    if ($2 == "A" && version == "(none)") next
    if (name ~ own) next
    print version, name
  }' | "$cxxfilt" | LC_ALL=C sort -u)
wanted=$(grep -v '^#' "$expected" | sed '/^[[:space:]]*$/d' | LC_ALL=C sort -u)

if [ "$actual" != "$wanted" ]; then
  echo "exported symbols of $lib differ from $expected (< unexpected, > missing):"
  diff <(echo "$actual") <(echo "$wanted") || true
  exit 1
fi
echo "$(echo "$actual" | wc -l) exported symbols, as expected"
