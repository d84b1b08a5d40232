#!/usr/bin/env bash
# Makes the release artifacts in OUT (default build/packages). The Debian
# source package debian/ gives the packages of the PC and, cross, the
# appliance's module (tools/packaging/debian-build.sh: dpkg-buildpackage,
# with their .changes and .buildinfo); the arch:all cross packages and the
# SDK archive come from release trees of their own, built when out of
# date: build/package/ppc (the appliance, with the target deps of
# tools/build-target-deps.sh, Debian's layout: prefix /usr, LIBDIR
# lib/TRIPLET) and build/package/cross (the appliance's kit, in the layout
# of Debian's cross packages: prefix /usr/powerpc-linux-gnu, LIBDIR lib):
#
#   libkbxclient_V_powerpc.deb          the module alone, for the appliance's image
#   libkbxclient-dbgsym_V_powerpc.deb   the module's debug file, by build ID
#   libkbxclient-dev-powerpc-cross_V_all.deb
#                                       the target SDK (module, sdk and testkit
#                                       components, toolchain file) for a build
#                                       machine, installable with apt
#   kbxclient-platform-powerpc-cross_V_all.deb
#                                       the target's JsonCpp and stand-ins, for
#                                       modules' builds and tests under qemu
#   kbx-check_V_amd64.deb               the checker, a tool of the build machine
#   libkbxclient_V_amd64.deb, libkbxclient-dev_V_amd64.deb,
#   libkbxclient-dbgsym_V_amd64.deb     the same for development on the PC
#   kbx-host_V_amd64.deb                kbx-host and the platform's stand-ins, in
#                                       its private directory
#   kbx-check-dbgsym_V_amd64.deb, kbx-host-dbgsym_V_amd64.deb
#                                       their debug files (debhelper's)
#   kbxclient_V_amd64.changes, kbxclient_V_powerpc.changes, and .buildinfo
#                                       dpkg-buildpackage's record of each build
#   kbxclient-sdk-U-powerpc.tar.gz      a relocatable SDK for a cross build of a
#                                       module without Debian packages
#
# V is U-R: U the project's version (project(VERSION) in CMakeLists.txt), R the
# Debian revision, KBX_DEB_REVISION (default 1). debian/rules says what
# debhelper does and what stays by hand; the cross packages take what the
# install components of build/package/cross install and depend on Debian's
# cross runtime. Fails when the map's newest version node or a symbols
# file's version is newer than U, when a packaged file needs a library that
# nothing provides, when the appliance's module breaks its rules, or when
# lintian reports an error or a warning.
#
#   tools/package.sh [OUT]          (OUT is made afresh)
#
# KBX_JOBS sets the build's parallelism (default 4), KBX_DEB_MAINTAINER the
# Maintainer field.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$(realpath -m -- "${1:-build/packages}")
revision=${KBX_DEB_REVISION:-1}
maintainer=${KBX_DEB_MAINTAINER:-KBX Client maintainers <kbx-client@qaro.invalid>}
jobs=${KBX_JOBS:-4}
work=$top/build/package
deps=$top/build/ppc-deps
# File times and the changelog's date from the last commit, so that two runs
# over the same commit make the same files.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

# --- The release trees ---------------------------------------------------
bash tools/setup-debian.sh
pc_arch=$(dpkg-architecture -qDEB_HOST_ARCH)
readonly ppc_triple=powerpc-linux-gnu ppc_arch=powerpc
# Every file the same from any checkout: no path of this one in what the
# compilers write (-ffile-prefix-map, for the host build of kbx-check in the
# appliance's tree too) nor in a RUNPATH.
# Debian's hardening (dpkg-buildflags, hardening=+all: stack protector,
# _FORTIFY_SOURCE, relro and bindnow) for both machines: each runtime
# function it calls came with the appliance's C library long before its
# floor (the __*_chk functions with GLIBC_2.3.4, __stack_chk_fail with
# GLIBC_2.4), and kbx-check holds the appliance's files to the floor below.
# On the 32-bit appliance 64-bit file offsets too (future=+lfs), so that its
# files stat and read any file. Their -O2 gives way to the release build's
# -O3; the prefix map is this checkout's.
buildflag() { # buildflag ARCH NAME
  DEB_HOST_ARCH=$1 DEB_BUILD_MAINT_OPTIONS="hardening=+all future=+lfs" dpkg-buildflags --get "$2" |
    sed 's/-ffile-prefix-map=[^ ]*//g'
}
prefix_map="-ffile-prefix-map=$top=."
flags() { # flags ARCH: the CMake options of the compiler and linker flags for ARCH
  local cxx ld
  cxx="$(buildflag "$1" CPPFLAGS) $(buildflag "$1" CXXFLAGS) $prefix_map"
  ld=$(buildflag "$1" LDFLAGS)
  printf '%s\n' "-DCMAKE_CXX_FLAGS=$cxx" "-DCMAKE_EXE_LINKER_FLAGS=$ld" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$ld" "-DCMAKE_MODULE_LINKER_FLAGS=$ld"
}
mapfile -t pc_flags < <(flags "$pc_arch")
mapfile -t ppc_flags < <(flags "$ppc_arch")
ppc_flags+=("-DKBX_HOST_CXX_FLAGS=${pc_flags[0]#-DCMAKE_CXX_FLAGS=}")
layout=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DKBX_BUILD_TESTS=OFF -DKBX_WERROR=ON
  -DCMAKE_INSTALL_PREFIX=/usr -DKBX_INSTALL_DEBUGDIR=lib/debug -DKBX_RUNPATH_TARGET_DEPS=OFF)
bash tools/build-target-deps.sh "$deps"
cmake -S . -B "$work/ppc" "${layout[@]}" "${ppc_flags[@]}" -DCMAKE_INSTALL_LIBDIR="lib/$ppc_triple" \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/powerpc-linux-gnu.cmake" \
  -DKBX_TARGET_DEPS_PREFIX="$deps" -DKBX_CHECK_TARGET_LIBRARY_DIRS= >/dev/null
# The target's kit for the build machine, in Debian's layout of cross
# packages: below the cross root /usr/powerpc-linux-gnu, libraries in lib/.
readonly cross_root=/usr/$ppc_triple
cmake -S . -B "$work/cross" "${layout[@]}" "${ppc_flags[@]}" -DCMAKE_INSTALL_PREFIX="$cross_root" \
  -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/powerpc-linux-gnu.cmake" \
  -DKBX_TARGET_DEPS_PREFIX="$deps" -DKBX_CHECK_TARGET_LIBRARY_DIRS= >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/ppc/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $work/ppc/CMakeCache.txt"
full=$version-$revision
# The version is the ABI's: no node of the map newer than it.
bash tools/packaging/version-check.sh "$version" client_api/libKBXClient.map || exit 1
cmake --build "$work/ppc" -j "$jobs" >/dev/null
cmake --build "$work/cross" -j "$jobs" >/dev/null

# --- Staging ---------------------------------------------------------------
# Each cross package is staged in stage/all/PACKAGE, the SDK archive in
# stage/sdk; a component is installed into its package's directory.
rm -rf "$work/stage" "$out"
mkdir -p "$out"
install_component() { # install_component TREE COMPONENT DIR
  DESTDIR=$3 cmake --install "$1" --component "$2" >/dev/null
}

# The binary tools of each machine.
tool() { # tool ARCH NAME
  if [ "$1" = "$ppc_arch" ]; then echo "$ppc_triple-$2"; else echo "$2"; fi
}

# Strips what Debian strips (dh_strip's options): executables and shared
# objects of everything but the debug packages; static archives keep their
# symbols and lose their debug info.
strip_elf() { # strip_elf ARCH DIR
  local file kind
  while IFS= read -r -d '' file; do
    kind=$(file -b "$file")
    case $kind in
      ELF*shared\ object* | ELF*executable*)
        "$(tool "$1" strip)" --remove-section=.comment --remove-section=.note --strip-unneeded "$file" ;;
      current\ ar\ archive*)
        "$(tool "$1" strip)" --strip-debug --remove-section=.comment --enable-deterministic-archives \
          "$file" ;;
    esac
  done < <(find "$2" -type f -print0)
}

doc_files() { # doc_files PACKAGE DIR
  local doc=$2/usr/share/doc/$1
  mkdir -p "$doc"
  cp "$top/debian/copyright" "$doc/copyright"
  {
    printf 'kbxclient (%s) unstable; urgency=medium\n\n' "$full"
    printf '  * Release %s of libKBXClient.so, its SDK, kbx-check and kbx-host.\n\n' "$version"
    printf ' -- %s  %s\n' "$maintainer" "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$doc/changelog.Debian.gz"
}

# The lintian overrides of PACKAGE: those that every package takes, and
# debian/PACKAGE.lintian-overrides, each with the reason it is right.
overrides() { # overrides PACKAGE DIR
  local dir=$2/usr/share/lintian/overrides
  mkdir -p "$dir"
  {
    echo "# Released to the appliance's image and to other teams, never to Debian's"
    echo "# archive: there is no bug that asks for the package to close."
    echo "$1: initial-upload-closes-no-bugs"
    [ ! -f "$top/debian/$1.lintian-overrides" ] ||
      cat "$top/debian/$1.lintian-overrides"
  } >"$dir/$1"
}

# Writes DIR/DEBIAN/control from FIELDS (Name: value lines, Description
# last), with the fields every package has, then builds OUT/FILE.
build_deb() { # build_deb DIR FILE FIELDS
  local dir=$1 file=$2 fields=$3
  mkdir -p "$dir/DEBIAN"
  (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0r md5sum) >"$dir/DEBIAN/md5sums"
  [ -s "$dir/DEBIAN/md5sums" ] || rm "$dir/DEBIAN/md5sums"
  {
    printf 'Version: %s\nMaintainer: %s\nInstalled-Size: %s\n' "$full" "$maintainer" \
      "$(du -sk --exclude=DEBIAN "$dir" | cut -f1)"
    printf '%s\n' "$fields"
  } >"$dir/DEBIAN/control.body"
  { grep '^Package:' "$dir/DEBIAN/control.body"; grep -v '^Package:' "$dir/DEBIAN/control.body"; } \
    >"$dir/DEBIAN/control"
  rm "$dir/DEBIAN/control.body"
  find "$dir" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  fakeroot dpkg-deb --root-owner-group -Zxz --build "$dir" "$out/$file" >/dev/null
}

# --- The packages of the source package ----------------------------------
# dpkg-buildpackage over debian/ (tools/packaging/debian-build.sh), from a
# copy of this checkout: the PC's packages, and cross the appliance's
# module, each build with its .changes and .buildinfo.
export KBX_TARGET_DEPS=$deps KBX_JOBS=$jobs KBX_DEB_MAINTAINER=$maintainer KBX_DEB_REVISION=$revision
for kind in pc ppc; do
  bash tools/packaging/debian-build.sh "$kind" "$work/deb-$kind" >/dev/null ||
    fail "dpkg-buildpackage failed for the $kind packages (above)"
  cp "$work/deb-$kind"/*.deb "$work/deb-$kind"/*.changes "$work/deb-$kind"/*.buildinfo "$out/"
done

# --- The appliance's kit for the build machine ----------------------------
# Debian's cross packages (libc6-dev-powerpc-cross): Architecture all, the
# target's files below the cross root, so that apt installs them on any
# build machine beside the cross toolchain they depend on.
#   libkbxclient-dev-powerpc-cross   the target's module, sdk and testkit
#                                    components, with the toolchain file
#   kbxclient-platform-powerpc-cross in the cross root's kbx-platform/, the
#                                    target's JsonCpp and the stand-ins of the
#                                    platform's libraries, for building and
#                                    testing modules without the appliance's
#                                    sysroot (never for the appliance)
cross=$work/stage/all
dev_description='Description: QARO.KBX.Client web API module (development files)
 The SDK of libKBXClient.so for the web API service'"'"'s other modules: the
 QARO_KBX toolkit'"'"'s headers (kbx/toolkit.h), the CMake package KBXClient
 with kbx_add_module, the pkg-config file kbxclient, the runtime helpers
 archive and the appliance'"'"'s rules.'
dev_cross=libkbxclient-dev-$ppc_arch-cross
platform_cross=kbxclient-platform-$ppc_arch-cross
for component in module sdk testkit; do
  install_component "$work/cross" "$component" "$cross/$dev_cross"
done
strip_elf "$ppc_arch" "$cross/$dev_cross"

# The appliance's libraries that a module's build and test need, for the
# target, into PREFIX (below DESTDIR): the stand-ins (the devhost component
# of the target's tree TREE) and the target build of JsonCpp, whose CMake
# package and pkg-config file locate themselves from their own place.
platform_files() { # platform_files TREE DESTDIR PREFIX
  local dir=$2$3
  DESTDIR=$2 cmake --install "$1" --component devhost --prefix "$3" >/dev/null
  rm -rf "$dir/share/kbx"
  mkdir -p "$dir/lib" "$dir/include" "$dir/share/doc/jsoncpp"
  cp -a "$deps/include/jsoncpp" "$dir/include/"
  cp -a "$deps"/lib/libjsoncpp.so* "$deps/lib/cmake" "$deps/lib/pkgconfig" "$dir/lib/"
  find "$dir/lib/cmake" "$dir/lib/pkgconfig" -mindepth 1 -maxdepth 1 ! -name 'jsoncpp*' \
    -exec rm -rf {} +
  # shellcheck disable=SC2016 # pkg-config's variables
  sed -i 's|^prefix=.*|prefix=${pcfiledir}/../..|; s|^exec_prefix=.*|exec_prefix=${prefix}|' \
    "$dir/lib/pkgconfig/jsoncpp.pc"
  cp /usr/share/doc/libjsoncpp25/copyright "$dir/share/doc/jsoncpp/copyright"
  strip_elf "$ppc_arch" "$dir"
}
platform_files "$work/cross" "$cross/$platform_cross" "$cross_root/kbx-platform"

# The cross toolchain of this Debian release: its libstdc++ is GCC's major.
gcc_major=$("$ppc_triple-g++" -dumpversion | cut -d. -f1)
for p in "$dev_cross" "$platform_cross"; do
  doc_files "$p" "$cross/$p"
  overrides "$p" "$cross/$p"
  {
    echo "# A cross package, overridden as Debian's own (libc6-dev-powerpc-cross):"
    echo "# the target's files below the cross root /usr/$ppc_triple, for the"
    echo "# build machine of any architecture, which runs them under qemu-user only."
    echo "$p: arch-independent-package-contains-binary-or-object"
    echo "$p: non-standard-dir-in-usr [usr/$ppc_triple/]"
  } >>"$cross/$p/usr/share/lintian/overrides/$p"
done
{
  echo "# JsonCpp built for the appliance from Debian's own source of the"
  echo "# build machine's libjsoncpp-dev (tools/build-target-deps.sh): no Debian"
  echo "# release has it for 32-bit PowerPC, and modules' tests under qemu-user"
  echo "# link it in place of the appliance's; never installed on the appliance."
  echo "$platform_cross: embedded-library libjsoncpp [usr/$ppc_triple/kbx-platform/lib/libjsoncpp.so.*]"
} >>"$cross/$platform_cross/usr/share/lintian/overrides/$platform_cross"
build_deb "$cross/$dev_cross" "${dev_cross}_${full}_all.deb" "Package: $dev_cross
Architecture: all
Section: libdevel
Priority: optional
Multi-Arch: foreign
Depends: kbx-check (= $full), libc6-dev-$ppc_arch-cross, libstdc++-$gcc_major-dev-$ppc_arch-cross, libstdc++6-$ppc_arch-cross
Recommends: $platform_cross (= $full), g++-$ppc_triple, qemu-user
$dev_description
 .
 For a cross build of a module for the appliance on a Debian build machine,
 in the layout of Debian's cross packages (below /usr/$ppc_triple), with
 the toolchain file $ppc_triple.cmake in
 /usr/$ppc_triple/share/kbx/toolchains."
build_deb "$cross/$platform_cross" "${platform_cross}_${full}_all.deb" "Package: $platform_cross
Architecture: all
Section: libdevel
Priority: optional
Multi-Arch: foreign
Depends: libc6-$ppc_arch-cross, libstdc++6-$ppc_arch-cross
Description: QARO.KBX.Client web API module (target stand-ins, for tests)
 What a module's build and its tests under qemu-user need of the appliance
 when its sysroot is not at hand: JsonCpp built for the appliance and the
 development stand-ins of the platform's libraries (libQAROWebAPI.so,
 libQAROFHost.so, libQAROLibC.so), in /usr/$ppc_triple/kbx-platform, where
 the toolchain file of $dev_cross finds them.
 Never for the appliance, which has the platform's own."

# --- The SDK archive ----------------------------------------------------------
# One directory that a team unpacks anywhere: the target SDK (module and sdk
# components) with the toolchain file, kbx-check for the build machine, and
# in platform/ what the appliance provides, for a build and a test under
# qemu without the appliance's sysroot: the target build of JsonCpp and the
# platform's stand-ins. toolchain.cmake points the build at all of them.
sdk_name=kbxclient-sdk-$version-$ppc_arch
sdk=$work/stage/sdk/$sdk_name
for component in module sdk testkit tools; do
  cmake --install "$work/ppc" --component "$component" --prefix "$sdk" >/dev/null
done
platform_files "$work/ppc" "" "$sdk/platform"
strip_elf "$pc_arch" "$sdk/bin"
strip_elf "$ppc_arch" "$sdk/lib"
mkdir -p "$sdk/share/doc/kbxclient"
cp debian/copyright "$sdk/share/doc/kbxclient/copyright"
cp tools/packaging/sdk-toolchain.cmake "$sdk/toolchain.cmake"
sed "s/@VERSION@/$version/g" tools/packaging/sdk-README >"$sdk/README"
if grep -rlF "$top" "$sdk"; then
  fail "the SDK names this machine's tree (the files above)"
fi
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
  -C "$(dirname "$sdk")" -c "$sdk_name" | gzip -9n >"$out/$sdk_name.tar.gz"

# --- lintian ------------------------------------------------------------------
# No error and no warning on any package; the overrides say why each is
# right. Its report, the overrides with their reasons included, stays in
# build/package/lintian.txt. (lintian's --fail-on counts an overridden tag
# as a failure once overrides are shown, so its lines are read instead.)
lintian --allow-root -I -E --pedantic --fail-on none --show-overrides "$out"/*.deb >"$work/lintian.txt" 2>&1 ||
  { cat "$work/lintian.txt"; fail "lintian failed"; }
if grep -Eq '^[EW]: ' "$work/lintian.txt"; then
  grep -E '^[EW]: ' "$work/lintian.txt"
  fail "lintian refuses the packages"
fi
echo "packages in $out (lintian: no error, no warning):"
ls -1 "$out"
