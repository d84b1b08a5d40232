#!/usr/bin/env bash
# The symbols file (dpkg-gensymbols' format) of libKBXClient.so LIB: each
# exported name at the release whose version node it is in (KBXCLIENT_1.0 ->
# 1.0.0), so that a module that links it depends on the oldest release that
# has what it uses. A name outside a KBXCLIENT_X.Y node fails.
#
#   tools/packaging/symbols.sh READELF LIB >SYMBOLS
#
# READELF is the readelf of LIB's machine.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 READELF LIB" >&2; exit 2; }
echo "libKBXClient.so libkbxclient #MINVER#"
echo "* Build-Depends-Package: libkbxclient-dev"
"$1" --dyn-syms -W "$2" |
  awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $8 ~ /@/ { print $8 }' | sed 's/@@*/@/' |
  sed 'p; s/.*@\(.*\)/\1@\1/' | sort -u |
  while IFS=@ read -r name node; do
    if [[ ! $node =~ ^KBXCLIENT_([0-9]+)\.([0-9]+)$ ]]; then
      echo "symbols: $name is in the node $node, not a KBXCLIENT_X.Y of client_api/libKBXClient.map" >&2
      exit 1
    fi
    echo " $name@$node ${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.0"
  done
