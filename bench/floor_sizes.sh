#!/usr/bin/env bash
# The bytes that each thing of ordinary C++ adds to a module for the
# appliance (tests/kit_modules/everyday), built with the kit in each build
# type given: the bytes of its loaded sections, what it adds over the empty
# module, and what of that the kit's floor adds (the same module linked
# with -DKBXClient_USE_FLOOR=OFF, which kbx-check refuses, for comparison).
# Also the wall time of building the project, with and without the floor.
# usage: bench/floor_sizes.sh BUILD SCRATCH [TYPE...]
#   BUILD: a ppc build tree (cmake --preset ppc); TYPE: Debug, Release,
#   RelWithDebInfo (default: all three). Prints a Markdown table.
set -euo pipefail
build=$1 scratch=$2
shift 2
types=("$@")
[ ${#types[@]} -gt 0 ] || types=(Debug Release RelWithDebInfo)
source=$(cd "$(dirname "$0")/.." && pwd)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# The bytes of the file's sections that are loaded (text, data, bss), which
# the file's size rounds up to its 64 KiB pages.
size_tool=$(cache CMAKE_STRIP)
size_tool=${size_tool%strip}size
rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build" --prefix "$scratch/sdk" >/dev/null
cmake --install "$build" --component devhost --prefix "$scratch/platform" >/dev/null
setup=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchains/powerpc-linux-gnu.cmake"
  -DKBX_TARGET_DEPS_PREFIX="$(cache KBX_TARGET_DEPS_PREFIX)"
  -DCMAKE_FIND_ROOT_PATH="$scratch/sdk;$scratch/platform")
size() { "$size_tool" -A -d "$1" | awk 'NR > 2 && $3 > 0 { n += $2 } END { print n }'; }

for type in "${types[@]}"; do
  for floor in ON OFF; do
    dir=$scratch/$type-$floor
    cmake -S "$source/tests/kit_modules/everyday" -B "$dir" "${setup[@]}" -DCMAKE_BUILD_TYPE="$type" \
      -DKBXClient_USE_FLOOR=$floor >"$dir.log" 2>&1
    # The modules alone (compile, link, kbx-check), one job. Without the
    # floor kbx-check refuses most of them: the files stay.
    modules=$(cd "$source/tests/kit_modules/everyday" && ls ./*.cpp | grep -v check.cpp |
      sed 's|^./\(.*\)\.cpp$|everyday_\1|' | tr '\n' ' ')
    start=$(date +%s.%N)
    # shellcheck disable=SC2086 # the targets' names, one word each
    cmake --build "$dir" -j1 --target $modules -- -k 0 >>"$dir.log" 2>&1 || [ $floor = OFF ]
    awk -v t="$type" -v f=$floor -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print t, f, e - s }' >>"$scratch/times"
  done
  echo
  echo "$type: bytes of the loaded sections"
  echo
  echo "| module | with the floor | over the empty module | of which the floor's |"
  echo "|---|---:|---:|---:|"
  empty=$(size "$scratch/$type-ON/libeveryday_empty.so")
  for module in "$scratch/$type-ON"/libeveryday_*.so; do
    name=$(basename "$module" .so)
    with=$(size "$module")
    without=$(size "$scratch/$type-OFF/$name.so")
    echo "| ${name#libeveryday_} | $with | $((with - empty)) | $((with - without)) |"
  done
done
echo
echo "Building the $(wc -w <<<"$modules") modules (compile, link, kbx-check; one job), seconds:"
echo
echo "| build type | with the floor | without |"
echo "|---|---:|---:|"
for type in "${types[@]}"; do
  echo "| $type | $(awk -v t="$type" '$1 == t && $2 == "ON" { printf "%.1f", $3 }' "$scratch/times") |" \
    "$(awk -v t="$type" '$1 == t && $2 == "OFF" { printf "%.1f", $3 }' "$scratch/times") |"
done
