#!/usr/bin/env bash
# Fails when an ELF file below any DIR has an empty or relative entry in its
# RUNPATH or RPATH. The loader takes an empty entry as the current directory
# and a relative one as relative to it, so whenever an earlier entry misses,
# a library of that name would come from wherever the process was started.
# Entries that begin with $ORIGIN (the file's own directory) are sound.
# With --install BUILD, BUILD is first installed into the first DIR.
# usage: check_runpaths.sh READELF [--install BUILD] DIR...
set -euo pipefail
readelf=$1
shift
if [ "${1:-}" = --install ]; then
  build=$2 prefix=$3
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  shift 2
fi
[ $# -gt 0 ] || { echo "usage: $0 READELF [--install BUILD] DIR..." >&2; exit 2; }

files=0 bad=0
while IFS= read -r -d '' file; do
  # ELF files only: shared objects and executables (objects have no dynamic
  # section and are passed over below).
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  files=$((files + 1))
  while IFS= read -r path; do
    entries=()
    IFS=: read -r -a entries <<<"$path"
    # A trailing ':' leaves no element for its empty entry; count it too.
    [ "${path: -1}" != : ] || entries+=("")
    [ -n "$path" ] || entries=("")
    empty=0 relative=()
    for entry in "${entries[@]}"; do
      case $entry in
        /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
        '') empty=$((empty + 1)) ;;
        *) relative+=("\"$entry\"") ;;
      esac
    done
    if [ $empty -gt 0 ] || [ ${#relative[@]} -gt 0 ]; then
      echo "$file: RUNPATH \"$path\" has $empty empty entries, relative ones: ${relative[*]:-none}"
      bad=$((bad + 1))
    fi
  done < <("$readelf" -d -W "$file" 2>/dev/null |
    sed -n 's/.*(\(RUNPATH\|RPATH\)).*: \[\(.*\)\]$/\2/p')
done < <(find "$@" -type f -print0)

if [ $files -eq 0 ]; then
  echo "no ELF file below $*"
  exit 1
fi
[ $bad -eq 0 ] && echo "$files ELF files, no empty or relative RUNPATH entry"
[ $bad -eq 0 ]
