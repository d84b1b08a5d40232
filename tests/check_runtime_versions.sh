#!/usr/bin/env bash
# Fails when LIB needs a newer glibc or libstdc++ symbol version than the
# oldest target runtime that README states, on its line that begins with
# "Oldest target runtime:" and names GLIBC_x.y, GLIBCXX_x.y.z and
# CXXABI_x.y.z. Prints what LIB needs, so that README can be kept exact.
# usage: check_runtime_versions.sh READELF LIB README
set -euo pipefail
readelf=$1 lib=$2 readme=$3

stated=$(grep -m1 '^Oldest target runtime:' "$readme" || true)
[ -n "$stated" ] || { echo "$readme has no line 'Oldest target runtime: ...'"; exit 1; }
needs=$("$readelf" -V -W "$lib" | sed -n 's/.*Name: \([A-Z]*_[0-9.]*\) .*/\1/p' | sort -u)

fail=0
for family in GLIBC GLIBCXX CXXABI; do
  newest=$(grep "^${family}_" <<<"$needs" | sort -V | tail -n 1 || true)
  limit=$(grep -o "\b${family}_[0-9.]*[0-9]" <<<"$stated" | head -n 1 || true)
  if [ -z "$limit" ]; then
    echo "README states no ${family}_ version"
    fail=1
  elif [ -n "$newest" ] && [ "$(printf '%s\n%s\n' "$limit" "$newest" | sort -V | tail -n 1)" != "$limit" ]; then
    echo "$lib needs $newest, newer than README's $limit"
    fail=1
  fi
  echo "$family: needs ${newest:-none}, README states ${limit:-nothing}"
done
exit $fail
