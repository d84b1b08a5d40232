#!/usr/bin/env bash
# Fails when the files of DIR include each other in a loop, counting a
# header and its source file as one piece (x.h and x.cpp are "x"): the
# pieces must form a one-way stack. Prints the loop (tsort's report).
# usage: check_one_way_includes.sh DIR
set -euo pipefail
dir=$1
prefix=$(basename "$(dirname "$dir")")/$(basename "$dir")/

# "piece included-piece" pairs, one a line, for tsort.
pairs=$(
  for file in "$dir"/*.h "$dir"/*.cpp; do
    piece=$(basename "$file"); piece=${piece%.*}
    sed -n "s|^#include \"$prefix\([^\"]*\)\.[a-z]*\".*|\1|p" "$file" |
      while read -r included; do
        [ "$included" = "$piece" ] || echo "$piece $included"
      done
  done
)
if ! report=$(tsort <<<"$pairs" 2>&1 >/dev/null) || [ -n "$report" ]; then
  echo "the files of $dir include each other in a loop:"
  echo "$report" | head -n 20
  exit 1
fi
