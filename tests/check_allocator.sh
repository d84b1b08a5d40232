#!/usr/bin/env bash
# Fails unless PROGRAM's calls of malloc, from the program and from every
# library it loads at start, are bound to jemalloc: the loader's own report
# of its bindings, all made at start (LD_BIND_NOW).
# usage: check_allocator.sh PROGRAM
set -euo pipefail
program=$1
bindings=$(LD_BIND_NOW=1 LD_DEBUG=bindings "$program" --version 2>&1 >/dev/null)
to_jemalloc=$(grep -c "/libjemalloc\.so\.[0-9]* \[0\]: normal symbol \`malloc'" <<<"$bindings" || true)
elsewhere=$(grep "normal symbol \`malloc'" <<<"$bindings" | grep -v "/libjemalloc\.so\.[0-9]* \[0\]:" || true)
if [ "$to_jemalloc" -eq 0 ] || [ -n "$elsewhere" ]; then
  echo "$program does not allocate through jemalloc: $to_jemalloc bindings of malloc to it"
  if [ -n "$elsewhere" ]; then
    echo "bound elsewhere:"
    head -n 5 <<<"$elsewhere"
  fi
  exit 1
fi
echo "$to_jemalloc bindings of malloc, all to jemalloc"
