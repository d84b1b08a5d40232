#!/usr/bin/env bash
# Installs the module and debug components of BUILD_DIR into SCRATCH and
# checks what would go onto the appliance: LIBDIR holds libKBXClient.so alone (no
# stand-in beside it), without RUNPATH or RPATH, stripped, needing exactly
# the libraries NEEDED...; its debug info lies under LIBDIR/debug/.build-id/
# by its build ID. With --default, installs the default components instead
# and also checks that nothing of the devhost component came with them.
# --ignore REGEX passes over needed libraries that match (the sanitizers'
# runtimes in their builds). --check KBX_CHECK also holds the installed file
# to the appliance's rules with kbx-check, the sanitizers' runtimes allowed.
# usage: check_installed_module.sh [--default] [--ignore REGEX] [--check KBX_CHECK] BUILD_DIR SCRATCH LIBDIR READELF NEEDED...
set -euo pipefail
components=(module debug)
ignore='^$'
kbx_check=
while [ $# -gt 0 ]; do
  case $1 in
    --default) components=("") ;;
    --ignore) ignore=$2 && shift ;;
    --check) kbx_check=$2 && shift ;;
    *) break ;;
  esac
  shift
done
build=$1 scratch=$2 libdir=$3 readelf=$4
shift 4
rm -rf "$scratch"
for component in "${components[@]}"; do
  cmake --install "$build" --prefix "$scratch" ${component:+--component "$component"} >/dev/null
done
lib=$scratch/$libdir/libKBXClient.so
fail=0
complain() {
  echo "$*"
  fail=1
}

[ -f "$lib" ] || { echo "no $lib"; exit 1; }
# A target's SDK brings kbx-check's table reader for the appliance's files
# in kbx/.
beside=$(cd "$scratch/$libdir" && find . -maxdepth 1 -mindepth 1 ! -name libKBXClient.so \
  ! -name debug ! -name cmake ! -name pkgconfig ! -name libkbx_runtime_compat.a ! -name kbx |
  sort | tr '\n' ' ')
# Of bin/ and share/ the SDK brings kbx-check, the appliance's rules and (a
# target's) the toolchain file alone; kbx-host, the stand-ins and the sample
# hosts are the devhost component's.
others=$(cd "$scratch" && { find bin share -mindepth 1 ! -path bin/kbx-check ! -path share/kbx \
  ! -path share/kbx/appliance_rules.txt ! -path share/kbx/toolchains \
  ! -path share/kbx/toolchains/powerpc-linux-gnu.cmake 2>/dev/null || true; } | sort | tr '\n' ' ')
if [ -n "$beside" ] || [ -n "$others" ]; then
  complain "beside the module: $beside $others"
fi

dynamic=$("$readelf" -d -W "$lib")
! grep -Eq '\((RUNPATH|RPATH)\)' <<<"$dynamic" || complain "$lib has a search path: $(grep -E 'R(UN)?PATH' <<<"$dynamic")"
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic" | grep -Ev "$ignore" | sort | tr '\n' ' ')
want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
[ "$needed" = "$want" ] || complain "$lib needs: $needed; expected: $want"

sections=$("$readelf" -S -W "$lib")
! grep -Eq ' \.(symtab|debug_info) ' <<<"$sections" || complain "$lib is not stripped"

id=$("$readelf" -n "$lib" | sed -n 's/.*Build ID: \([0-9a-f]*\)$/\1/p')
debug=$scratch/$libdir/debug/.build-id/${id:0:2}/${id:2}.debug
if [ -z "$id" ]; then
  complain "$lib has no build ID"
elif [ ! -f "$debug" ]; then
  complain "no debug file $debug"
else
  [ "$("$readelf" -n "$debug" | sed -n 's/.*Build ID: \([0-9a-f]*\)$/\1/p')" = "$id" ] ||
    complain "$debug belongs to another build"
  "$readelf" -S -W "$debug" | grep -q ' \.debug_info ' || complain "$debug holds no debug info"
fi
if [ -n "$kbx_check" ]; then
  # Not a word: its toolkit is what it promises to export.
  said=$("$kbx_check" --allow-needed 'lib*san.so.*' "$lib") || complain "kbx-check refuses $lib"
  [ -z "$said" ] || complain "kbx-check says of $lib: $said"
fi
[ $fail -eq 0 ] && echo "installed $lib: alone, no search path, stripped, needs $needed; debug info in $debug"
exit $fail
