#!/usr/bin/env bash
# The release's version held to the ABI (tools/packaging/version-check.sh),
# on the real map and on copies with a node planted: each case gives the
# project's version, the node added to the map (or none), a symbols line
# (or none), whether the check passes, and what its line must say.
# usage: version_check_test.sh TOP
set -euo pipefail
top=$(realpath "$1")
check=$top/tools/packaging/version-check.sh
map=$top/client_api/libKBXClient.map
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kbx-version-check-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail=0

# version|planted node|symbols line|expect (pass/fail)|text the failure names
cases=(
  "1.0.0|||pass|"
  "1.0.0|KBXCLIENT_1.1||fail|set project(VERSION) in CMakeLists.txt to 1.1.0"
  "1.1.0|KBXCLIENT_1.1||pass|"
  "1.2.3|KBXCLIENT_1.1||pass|"
  "1.9.0|KBXCLIENT_1.10||fail|KBXCLIENT_1.10, is newer than the project's version 1.9.0"
  "1.10.0|KBXCLIENT_1.10||pass|"
  "1.5.0|KBXCLIENT_2.0||fail|to 2.0.0"
  "1.0.0||GetAPITable@KBXCLIENT_1.0 1.0.0|pass|"
  "1.0.0||NewCall@KBXCLIENT_1.0 1.1.0|fail|gives NewCall@KBXCLIENT_1.0 the version 1.1.0, newer than the package's 1.0.0"
  "1.0|||fail|is not MAJOR.MINOR.PATCH"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r version node line expect text <<<"$entry"
  planted=$scratch/libKBXClient.map
  cp "$map" "$planted"
  if [ -n "$node" ]; then
    # The node as a release would add it, inheriting the one before.
    printf '%s {\n  global:\n    NewCall;\n} KBXCLIENT_1.0;\n' "$node" >>"$planted"
  fi
  args=("$version" "$planted")
  if [ -n "$line" ]; then
    printf 'libKBXClient.so libkbxclient #MINVER#\n* Build-Depends-Package: libkbxclient-dev\n %s\n' \
      "$line" >"$scratch/symbols"
    args+=("$scratch/symbols")
  fi
  status=0
  bash "$check" "${args[@]}" >"$scratch/out" 2>&1 || status=$?
  got=pass
  [ $status -eq 0 ] || got=fail
  if [ "$got" != "$expect" ]; then
    echo "version $version, node '${node:-none}', symbols '${line:-none}': $got, expected $expect"
    cat "$scratch/out"
    fail=1
  elif [ -n "$text" ] && ! grep -qF -- "$text" "$scratch/out"; then
    echo "version $version, node '${node:-none}', symbols '${line:-none}': the line lacks '$text':"
    cat "$scratch/out"
    fail=1
  fi
done
[ $fail -eq 0 ] && echo "the version held to the ABI: every case as expected"
exit $fail
