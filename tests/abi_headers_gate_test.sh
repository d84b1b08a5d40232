#!/usr/bin/env bash
# check_abi.sh against copies of the baseline's headers that differ from the
# installed ones in what abidiff cannot see: each difference fails the check
# with the line that says how to refresh abi/; the copy as it is passes.
# usage: abi_headers_gate_test.sh CHECK_ABI BUILD LIB BASELINE BASELINE_HEADERS SCRATCH CMAKE ABIDIFF NM
set -euo pipefail
check=$1 build=$2 lib=$3 baseline=$4 headers=$5 scratch=$6
shift 6
rm -rf "$scratch"
mkdir -p "$scratch"
fail=0

# WHAT|a command run in the copy of the headers ("" for none)
cases=(
  'no difference|'
  'a constant that no signature carries|sed -i "s/kParamMissing = [0-9]*/kParamMissing = 1/" kbx/toolkit/params.h'
  'an inline body|printf "%s\n" "inline int Twice(int v) { return 2 * v; }" >>kbx/toolkit/params.h'
  'a header that the baseline did not have|rm kbx/toolkit/export.h'
)
for c in "${cases[@]}"; do
  what=${c%%|*} change=${c#*|}
  rm -rf "$scratch/headers"
  cp -r "$headers" "$scratch/headers"
  (cd "$scratch/headers" && eval "$change")
  status=0
  bash "$check" "$build" "$lib" "$baseline" "$scratch/headers" "$scratch/install" "$@" \
    >"$scratch/out.log" 2>&1 || status=$?
  if [ -z "$change" ]; then
    [ $status -eq 0 ] || { echo "$what: the check failed:"; cat "$scratch/out.log"; fail=1; }
  elif [ $status -eq 0 ] || ! grep -q 'the installed headers differ from .*refresh abi/ with tools/abi-baseline.sh' "$scratch/out.log"; then
    echo "$what: not refused by the headers' line (status $status):"
    cat "$scratch/out.log"
    fail=1
  fi
done
[ $fail -eq 0 ] && echo "the ABI check sees each difference of the headers"
exit $fail
