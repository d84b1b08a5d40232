#!/usr/bin/env bash
# Makes, from what is on this machine, a cross toolchain shaped like an
# appliance vendor's SDK, to prove that the toolchain file builds the module
# with one (the ppc-sdk preset):
#
#   KIT/bin/powerpc-sdk-linux-gnu-{gcc,g++,ar,...}  Debian's cross tools under
#                                                    another prefix
#   KIT/sysroot/usr/include, KIT/sysroot/usr/lib     the target's C library,
#                                                    libstdc++ and libraries
#   KIT/sysroot/lib -> usr/lib                       where the loader lives
#
# The sysroot holds Debian's target runtime (/usr/powerpc-linux-gnu), and
# JsonCpp and GoogleTest built for the target by tools/build-target-deps.sh
# into DEPS, as the appliance's own libraries would be (Google Benchmark,
# also in DEPS, is copied along; the ppc-sdk preset builds no benchmarks).
# Nothing else of DEPS is used by a build against the kit.
#
#   tools/make-sdk-kit.sh KIT DEPS      e.g. tools/make-sdk-kit.sh build/ppc-sdk-kit build/ppc-deps
#
# The kit is made afresh on every run (it takes a few seconds).
set -euo pipefail

[[ $# -eq 2 && -n $1 && -n $2 ]] || { echo "usage: $0 KIT DEPS" >&2; exit 2; }
kit=$(realpath -m -- "$1")
deps=$(realpath -- "$2")
readonly TRIPLE=powerpc-linux-gnu PREFIX=powerpc-sdk-linux-gnu-
runtime=/usr/$TRIPLE

for need in "$runtime/lib/libc.so.6" "$deps/lib/cmake/jsoncpp/jsoncppConfig.cmake" \
  "$deps/lib/cmake/GTest/GTestConfig.cmake"; do
  [[ -e $need ]] || { echo "$need missing: run tools/build-target-deps.sh $deps" >&2; exit 1; }
done

rm -rf "$kit"
sysroot=$kit/sysroot
mkdir -p "$kit/bin" "$sysroot/usr"

# The tools under the SDK's prefix. Links are enough: gcc finds its own
# programs from where the link points.
for tool in gcc g++ cpp ar as ld ranlib strip nm objdump objcopy readelf addr2line; do
  ln -s "$(command -v "$TRIPLE-$tool")" "$kit/bin/$PREFIX$tool"
done

# The runtime, libraries in usr/lib as a merged-/usr system has them.
cp -a "$runtime/include" "$sysroot/usr/include"
cp -a "$runtime/lib" "$sysroot/usr/lib"
ln -s usr/lib "$sysroot/lib"
# The C library's link script names its files by absolute path; in a
# sysroot those are paths below the sysroot.
sed -i "s|$runtime/lib/|/usr/lib/|g" "$sysroot/usr/lib/libc.so"

# The appliance's libraries: JsonCpp (shared) and,
# for the test suite, GoogleTest. Their CMake packages locate themselves
# relative to their own directory.
cp -a "$deps/include/." "$sysroot/usr/include/"
cp -a "$deps/lib/." "$sysroot/usr/lib/"
for pc in "$sysroot"/usr/lib/pkgconfig/*.pc; do
  sed -i "s|^prefix=.*|prefix=/usr|; s|$deps|/usr|g" "$pc"
done

echo "kit: $kit (compilers $kit/bin/${PREFIX}g++, sysroot $sysroot)"
