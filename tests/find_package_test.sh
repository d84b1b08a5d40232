#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds the consumer module
# against it with find_package(KBXClient), and runs it.
# usage: find_package_test.sh BUILD_DIR SOURCE_DIR SCRATCH CXX CXX_FLAGS LINKER_FLAGS
set -euo pipefail
build=$1 source=$2 scratch=$3 cxx=$4 cxx_flags=$5 linker_flags=$6
rm -rf "$scratch"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cmake -S "$source" -B "$scratch/build" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" >/dev/null
cmake --build "$scratch/build" >/dev/null
"$scratch/build/consumer"
