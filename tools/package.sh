#!/usr/bin/env bash
# Makes the release artifacts in OUT (default build/packages), from release
# trees of their own, built when out of date: build/package/pc (this
# machine) and build/package/ppc (the appliance, with the target deps of
# tools/build-target-deps.sh), configured with Debian's layout (prefix /usr,
# LIBDIR lib/TRIPLET, debug files in /usr/lib/debug), and build/package/cross
# (the appliance's kit, in the layout of Debian's cross packages: prefix
# /usr/powerpc-linux-gnu, LIBDIR lib):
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
#   kbxclient-sdk-U-powerpc.tar.gz      a relocatable SDK for a cross build of a
#                                       module without Debian packages
#
# V is U-R: U the project's version (project(VERSION) in CMakeLists.txt), R the
# Debian revision, KBX_DEB_REVISION (default 1). Each package takes what its
# install components install; the Depends of the appliance's packages come
# from the floor of sdk/appliance_rules.txt and the package names of
# sdk/appliance_packages.txt, those of the PC's from dpkg-shlibdeps, those of
# the cross packages name Debian's cross runtime. Fails when the map's newest
# version node or a symbols file's version is newer than U, when a packaged
# file needs a library that nothing provides, when the appliance's module
# breaks its rules, or when lintian reports an error or a warning.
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
pc_triple=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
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
cmake -S . -B "$work/pc" "${layout[@]}" "${pc_flags[@]}" -DCMAKE_INSTALL_LIBDIR="lib/$pc_triple" \
  >/dev/null
cmake -S . -B "$work/ppc" "${layout[@]}" "${ppc_flags[@]}" -DCMAKE_INSTALL_LIBDIR="lib/$ppc_triple" \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/powerpc-linux-gnu.cmake" \
  -DKBX_TARGET_DEPS_PREFIX="$deps" -DKBX_CHECK_TARGET_LIBRARY_DIRS= >/dev/null
# The target's kit for the build machine, in Debian's layout of cross
# packages: below the cross root /usr/powerpc-linux-gnu, libraries in lib/.
readonly cross_root=/usr/$ppc_triple
cmake -S . -B "$work/cross" "${layout[@]}" "${ppc_flags[@]}" -DCMAKE_INSTALL_PREFIX="$cross_root" \
  -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/powerpc-linux-gnu.cmake" \
  -DKBX_TARGET_DEPS_PREFIX="$deps" -DKBX_CHECK_TARGET_LIBRARY_DIRS= >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/pc/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $work/pc/CMakeCache.txt"
full=$version-$revision
# The version is the ABI's: no node of the map newer than it.
bash tools/packaging/version-check.sh "$version" client_api/libKBXClient.map || exit 1
cmake --build "$work/pc" -j "$jobs" >/dev/null
cmake --build "$work/ppc" -j "$jobs" >/dev/null
cmake --build "$work/cross" -j "$jobs" >/dev/null

# --- Staging ---------------------------------------------------------------
# Each package is built in stage/ARCH/debian/PACKAGE, the layout that
# dpkg-shlibdeps and dpkg-gensymbols know; a component is installed into its
# package's directory.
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

# The symbols file of the module (tools/packaging/symbols.sh), which
# dpkg-gensymbols then holds against the file: a name missing from it fails
# the build.
write_symbols() { # write_symbols ARCH DIR PACKAGE
  local lib triple=$pc_triple
  [ "$1" = "$ppc_arch" ] && triple=$ppc_triple
  lib=$2/usr/lib/$triple/libKBXClient.so
  bash "$top/tools/packaging/symbols.sh" "$(tool "$1" readelf)" "$lib" >"$2/DEBIAN/symbols" || exit 1
  (cd "$2/../.." && DEB_HOST_ARCH=$1 OBJDUMP=$(tool "$1" objdump) dpkg-gensymbols -q -p"$3" -P"debian/$3" \
    -v"$version" -I"debian/$3/DEBIAN/symbols" -O/dev/null -c4 -e"$lib") ||
    fail "$lib: its exports and DEBIAN/symbols differ"
  bash "$top/tools/packaging/version-check.sh" "$version" "$top/client_api/libKBXClient.map" \
    "$2/DEBIAN/symbols" || exit 1
}

# A debian/control for dpkg-shlibdeps and dpkg-gensymbols, which read it.
source_control() { # source_control DIR PACKAGES...
  local dir=$1
  shift
  mkdir -p "$dir/debian"
  {
    printf 'Source: kbxclient\nMaintainer: %s\n' "$maintainer"
    for p in "$@"; do printf '\nPackage: %s\nArchitecture: any\n' "$p"; done
  } >"$dir/debian/control"
}

module_description='Description: QARO.KBX.Client web API module
 libKBXClient.so, the module that the web API framework of the platform
 loads to answer QARO.KBX.Client requests, and the QARO_KBX toolkit that the
 service'"'"'s other modules link.'
dev_description='Description: QARO.KBX.Client web API module (development files)
 The SDK of libKBXClient.so for the web API service'"'"'s other modules: the
 QARO_KBX toolkit'"'"'s headers (kbx/toolkit.h), the CMake package KBXClient
 with kbx_add_module, the pkg-config file kbxclient, the runtime helpers
 archive and the appliance'"'"'s rules.'

# The package of the module's debug file: by its build ID, which names the
# file (/usr/lib/debug/.build-id/NN/REST.debug) and the Build-Ids field.
debug_package() { # debug_package ARCH DIR FILE
  local id
  id=$(cd "$2/usr/lib/debug/.build-id" && find . -name '*.debug' | sed 's|^\./\(..\)/\(.*\)\.debug$|\1\2|')
  [ -n "$id" ] || fail "no debug file in $2"
  # A debug package holds debug files alone; its documentation is the
  # module's, as Debian's own debug packages link it.
  mkdir -p "$2/usr/share/doc"
  ln -s libkbxclient "$2/usr/share/doc/libkbxclient-dbgsym"
  build_deb "$2" "$3" "Package: libkbxclient-dbgsym
Architecture: $1
Section: debug
Priority: optional
Multi-Arch: same
Depends: libkbxclient (= $full)
Auto-Built-Package: debug-symbols
Build-Ids: $id
Description: debug symbols for libkbxclient
 The debug information of libKBXClient.so, split off by build ID, for
 debuggers and for crash reports of the appliance."
}

# --- The appliance's packages -----------------------------------------------
ppc=$work/stage/$ppc_arch
source_control "$ppc" libkbxclient libkbxclient-dbgsym
for pair in module:libkbxclient debug:libkbxclient-dbgsym; do
  install_component "$work/ppc" "${pair%%:*}" "$ppc/debian/${pair#*:}"
done

# What the files of the module need of the appliance, from the setting and
# the floor (tools/packaging/appliance-depends.sh).
ppc_depends=$(bash tools/packaging/appliance-depends.sh "$(tool "$ppc_arch" readelf)" \
  "$ppc/debian/libkbxclient") || exit 1
# The appliance's file as built with the hardening flags, held to its rules
# (the floor of every runtime version it needs) by the kbx-check of its tree.
"$work/ppc/kbx_check_host/kbx-check" --library-path "$deps/lib" --library-path "$work/ppc/lib" \
  "$ppc/debian/libkbxclient/usr/lib/$ppc_triple/libKBXClient.so" ||
  fail "the appliance's libKBXClient.so breaks its rules (above)"

doc_files libkbxclient "$ppc/debian/libkbxclient"
mkdir -p "$ppc/debian/libkbxclient/DEBIAN"
write_symbols "$ppc_arch" "$ppc/debian/libkbxclient" libkbxclient
echo "activate-noawait ldconfig" >"$ppc/debian/libkbxclient/DEBIAN/triggers"
overrides libkbxclient "$ppc/debian/libkbxclient"

build_deb "$ppc/debian/libkbxclient" "libkbxclient_${full}_$ppc_arch.deb" "Package: libkbxclient
Architecture: $ppc_arch
Section: libs
Priority: optional
Multi-Arch: same
Depends: $ppc_depends
$module_description"
debug_package "$ppc_arch" "$ppc/debian/libkbxclient-dbgsym" "libkbxclient-dbgsym_${full}_$ppc_arch.deb"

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

# --- The PC's packages ------------------------------------------------------
pc=$work/stage/$pc_arch
pc_packages=(libkbxclient libkbxclient-dev libkbxclient-dbgsym kbx-check kbx-host)
source_control "$pc" "${pc_packages[@]}"
for pair in module:libkbxclient sdk:libkbxclient-dev testkit:libkbxclient-dev \
  debug:libkbxclient-dbgsym tools:kbx-check devhost:kbx-host; do
  install_component "$work/pc" "${pair%%:*}" "$pc/debian/${pair#*:}"
done
for p in libkbxclient-dev kbx-check kbx-host; do strip_elf "$pc_arch" "$pc/debian/$p"; done
for p in kbx-check kbx-host; do
  mkdir -p "$pc/debian/$p/usr/share/man/man1"
  gzip -9n <"$top/tools/packaging/$p.1" >"$pc/debian/$p/usr/share/man/man1/$p.1.gz"
done
for p in "${pc_packages[@]}"; do
  mkdir -p "$pc/debian/$p/DEBIAN"
  [ "$p" != libkbxclient-dbgsym ] || continue
  doc_files "$p" "$pc/debian/$p"
  overrides "$p" "$pc/debian/$p"
done
write_symbols "$pc_arch" "$pc/debian/libkbxclient" libkbxclient
echo "activate-noawait ldconfig" >"$pc/debian/libkbxclient/DEBIAN/triggers"
# The stand-ins are kbx-host's private libraries (LIBDIR/kbx-host, which no
# loader searches); they stand for the platform's libraries, which have no
# versions either. Their symbols file lets dpkg-shlibdeps name kbx-host for
# the PC's libKBXClient.so, which needs them.
standins=usr/lib/$pc_triple/kbx-host
standin_files=()
for lib in "$pc/debian/kbx-host/$standins"/libQARO*.so; do
  standin_files+=("-e${lib#"$pc"/}")
done
(cd "$pc" && dpkg-gensymbols -q -pkbx-host -Pdebian/kbx-host -v"$version" "${standin_files[@]}" \
  -Odebian/kbx-host/DEBIAN/symbols)
# (It serves this packaging alone: no library of a public directory, no
# symbols file in the package; removed once dpkg-shlibdeps has read it.)

# dpkg-shlibdeps: what the PC's files need, from Debian's own shlibs and
# symbols files and from the packages made here. A library that it cannot
# find, or of which it knows no package, it only warns of and leaves out of
# the Depends: here that fails the packaging.
shlibdeps() { # shlibdeps PACKAGE [OPTION...]
  local files=() file package=$1
  shift
  while IFS= read -r -d '' file; do
    file -b "$file" | grep -q '^ELF' && files+=("$file")
  done < <(find "$pc/debian/$package" -path '*/DEBIAN' -prune -o -type f -print0)
  [ ${#files[@]} -gt 0 ] || return 0
  local found status=0
  found=$(cd "$pc" && dpkg-shlibdeps -O "$@" -x"$package" -S"debian/$package" \
    "${files[@]/#$pc\//}" 2>"$pc/shlibdeps.log") || status=$?
  cat "$pc/shlibdeps.log" >&2
  [ $status -eq 0 ] || fail "dpkg-shlibdeps failed on $package"
  if grep -Eq 'cannot find library|no dependency information' "$pc/shlibdeps.log"; then
    fail "$package: a file needs a library that no package provides (above)"
  fi
  sed -n 's/^shlibs:Depends=//p' <<<"$found"
}

pc_module_depends=$(shlibdeps libkbxclient -l"$pc/debian/kbx-host/$standins")
rm "$pc/debian/kbx-host/DEBIAN/symbols"
build_deb "$pc/debian/libkbxclient" "libkbxclient_${full}_$pc_arch.deb" "Package: libkbxclient
Architecture: $pc_arch
Section: libs
Priority: optional
Multi-Arch: same
Depends: $pc_module_depends
$module_description
 .
 For development machines: the platform's libraries that it needs are the
 stand-ins of kbx-host."
build_deb "$pc/debian/libkbxclient-dev" "libkbxclient-dev_${full}_$pc_arch.deb" "Package: libkbxclient-dev
Architecture: $pc_arch
Section: libdevel
Priority: optional
Multi-Arch: same
Depends: libkbxclient (= $full), libjsoncpp-dev, kbx-check (= $full)
Recommends: kbx-host (= $full)
$dev_description
 .
 For development machines; kbx-host brings the stand-in of the web
 framework that the modules' in-process tests link."
debug_package "$pc_arch" "$pc/debian/libkbxclient-dbgsym" "libkbxclient-dbgsym_${full}_$pc_arch.deb"
kbx_check_depends=$(shlibdeps kbx-check)
build_deb "$pc/debian/kbx-check" "kbx-check_${full}_$pc_arch.deb" "Package: kbx-check
Architecture: $pc_arch
Section: devel
Priority: optional
Multi-Arch: foreign
Depends: $kbx_check_depends
Description: checker of QARO web API module files
 kbx-check holds module files, built for this machine or for the
 appliance's 32-bit big-endian PowerPC, to the appliance's rules (the
 libraries and runtime versions it provides, the exports and the table of
 a module) before they ship. A tool of the build machine."
# kbx-host links every stand-in whether it calls it or not, as the
# framework's process has them all loaded: no warning of a useless one.
kbx_host_depends=$(shlibdeps kbx-host --warnings=1)
build_deb "$pc/debian/kbx-host" "kbx-host_${full}_$pc_arch.deb" "Package: kbx-host
Architecture: $pc_arch
Section: devel
Priority: optional
Depends: $kbx_host_depends
Recommends: libkbxclient (= $full)
Description: development host of QARO web API modules, with platform stand-ins
 kbx-host loads web API modules as the platform's framework does and calls
 their methods, or serves them over HTTP, on a development machine. It
 brings the development stand-ins of the platform's libraries
 (libQAROWebAPI.so, libQAROFHost.so, libQAROLibC.so), a sample hosts file
 and the stand-in's request and response for modules' in-process tests.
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
