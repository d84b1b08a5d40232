#!/usr/bin/env bash
# Holds the release's version to the ABI of libKBXClient.so, so that no
# package promises names that its version does not have:
#   - the newest version node of MAP (KBXCLIENT_X.Y) may not be newer than
#     X.Y of VERSION, the project's version (project(VERSION) in
#     CMakeLists.txt): a new node is a new release, and the symbols file
#     gives its names that release as their minimum version;
#   - no version in a SYMBOLS file (dpkg-gensymbols' format) may be newer
#     than VERSION, or a module that uses the name would depend on a
#     libkbxclient that no package satisfies.
# Prints what to change and fails on the first breach.
#
#   tools/packaging/version-check.sh VERSION MAP [SYMBOLS...]
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 VERSION MAP [SYMBOLS...]" >&2; exit 2; }
version=$1 map=$2
shift 2
fail() {
  echo "version-check: $*" >&2
  exit 1
}
[[ $version =~ ^([0-9]+)\.([0-9]+)\.[0-9]+$ ]] ||
  fail "the project's version '$version' is not MAJOR.MINOR.PATCH: set project(VERSION) in CMakeLists.txt"
release=${BASH_REMATCH[1]}.${BASH_REMATCH[2]}
[ -r "$map" ] || fail "cannot read $map"

# The nodes that MAP defines, its comments left out (they may show one).
nodes=$(perl -0777 -ne 's{/\*.*?\*/}{}gs; print "$1\n" while /^\s*KBXCLIENT_([0-9]+\.[0-9]+)\s*\{/mg' "$map")
[ -n "$nodes" ] || fail "$map defines no version node KBXCLIENT_X.Y"
newest=$(sort -V <<<"$nodes" | tail -n1)
if dpkg --compare-versions "$newest" gt "$release"; then
  fail "the newest version node of $map, KBXCLIENT_$newest, is newer than the project's" \
    "version $version: set project(VERSION) in CMakeLists.txt to $newest.0, the release that" \
    "brings the node"
fi

for symbols in "$@"; do
  [ -r "$symbols" ] || fail "cannot read $symbols"
  # A symbol's line: " NAME@NODE MINVER [ID]", the version in the second field.
  while read -r name minver _; do
    if dpkg --compare-versions "$minver" gt "$version"; then
      fail "$symbols gives $name the version $minver, newer than the package's $version:" \
        "set project(VERSION) in CMakeLists.txt to $minver or later"
    fi
  done < <(grep -E '^ ' "$symbols")
done
