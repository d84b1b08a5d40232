#!/usr/bin/env bash
# Compares the ABI of LIB with BASELINE (abi/libKBXClient.<processor>.abi) by
# libabigail's abidiff, with the baseline's own headers (BASELINE_HEADERS,
# abi/include/) as the public ones of the baseline and the SDK's headers of
# BUILD (installed into SCRATCH) as those of LIB: only types that a module
# can see count. Prints abidiff's report, and fails on every change but an
# addition: a removed or changed function or variable, a changed size or
# layout of a public class or struct, a changed virtual table or enum. An
# addition must also come in a node of its own: each version node of
# BASELINE holds exactly the names it held. And it fails on any difference
# between the installed headers and BASELINE_HEADERS: what abidiff cannot
# see (an inline body, a noexcept, a constant, an enum that no function
# takes) is reviewed when the headers are refreshed with the baselines.
# usage: check_abi.sh BUILD LIB BASELINE BASELINE_HEADERS SCRATCH CMAKE ABIDIFF NM
set -euo pipefail
build=$1 lib=$2 baseline=$3 baseline_headers=$4 scratch=$5 cmake=$6 abidiff=$7 nm=$8

rm -rf "$scratch"
"$cmake" --install "$build" --component sdk --prefix "$scratch" >/dev/null
options=(--hd1 "$baseline_headers" --hd2 "$scratch/include")
fail=0

if ! diff -ru "$baseline_headers" "$scratch/include" >"$scratch.headers.diff"; then
  cat "$scratch.headers.diff"
  echo "the installed headers differ from $baseline_headers (above): review the change, then" \
    "refresh abi/ with tools/abi-baseline.sh and commit it with the change (docs/abi.md)"
  fail=1
fi

# abidiff's status: bit 1 an error, 2 a usage error, 4 an ABI change, 8 one
# that it knows to be incompatible. A change that is only additions leaves
# nothing once added names are left out.
status=0
"$abidiff" "${options[@]}" "$baseline" "$lib" || status=$?
if ((status & 3)); then
  echo "abidiff could not compare $lib with $baseline (status $status)"
  exit 1
fi
if ((status != 0)); then
  beyond=0
  "$abidiff" "${options[@]}" --no-added-syms "$baseline" "$lib" >/dev/null || beyond=$?
  if ((beyond != 0)); then
    echo "$lib is incompatible with $baseline: the changes above other than additions (abidiff status $beyond)"
    fail=1
  else
    echo "abidiff: additions only"
  fi
fi

# "NODE NAME" for each versioned name that the baseline and the built file
# define.
baseline_names=$(grep "<elf-symbol name='[^']*'.* version='" "$baseline" |
  sed "s/.*<elf-symbol name='\([^']*\)'.* version='\([^']*\)'.*/\2 \1/" | LC_ALL=C sort -u)
nodes=$(echo "$baseline_names" | awk '{ print $1 }' | LC_ALL=C sort -u | paste -sd ' ')
built_names=$("$nm" -D --defined-only "$lib" | awk -v nodes="$nodes" '
  BEGIN { n = split(nodes, list, " "); for (i = 1; i <= n; i++) released[list[i]] = 1 }
  NF >= 3 && (at = index($3, "@")) > 0 {
    name = substr($3, 1, at - 1); node = substr($3, at); sub(/^@+/, "", node)
    if (node in released) print node, name
  }' | LC_ALL=C sort -u)
if [ "$built_names" != "$baseline_names" ]; then
  echo "released version nodes changed (< now in a released node, > no longer there):"
  diff <(echo "$built_names") <(echo "$baseline_names") || true
  fail=1
fi

[ "$fail" -eq 0 ] || exit 1
echo "$lib: compatible with $baseline, its version nodes ($nodes) unchanged"
