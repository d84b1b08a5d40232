#!/usr/bin/env bash
# Build the third-party libraries the project needs for the 32-bit big-endian
# PowerPC Linux target, into PREFIX, with the cross toolchain in
# cmake/toolchains/powerpc-linux-gnu.cmake.
#
#   tools/build-target-deps.sh PREFIX        e.g. tools/build-target-deps.sh build/ppc-deps
#
# Steps (each prints one line; its output goes to WORK/logs/<step>.log):
#   packages   install missing Debian packages (cross gcc/binutils, qemu-user,
#              dpkg-dev, googletest, cmake, ninja-build); needs root or sudo
#   jsoncpp    JsonCpp from Debian's own source package (same version as the
#              host's libjsoncpp-dev; when apt has no deb-src entry, one is
#              derived from the Debian "deb" entries and written to
#              /etc/apt/sources.list.d/kbx-deb-src.sources (or .list), then
#              apt-get update), configured like Debian's build: shared library, headers in
#              PREFIX/include/jsoncpp/json (as on Debian), CMake package in
#              PREFIX/lib/cmake/jsoncpp
#   googletest GoogleTest + GoogleMock from /usr/src/googletest (Debian's
#              googletest package), static, PIC, CMake package in
#              PREFIX/lib/cmake/GTest
#   benchmark  Google Benchmark from Debian's source package (same version as
#              the host's libbenchmark-dev, fetched as for jsoncpp), configured
#              like Debian's build: shared library, CMake package in
#              PREFIX/lib/cmake/benchmark (target benchmark::benchmark)
#
# WORK (sources, build trees, logs) is PREFIX-work next to PREFIX unless
# KBX_DEPS_WORKDIR is set. A step whose stamp PREFIX/.stamps/<dep>.stamp holds
# the expected version is skipped, so a second run does nothing; remove the
# stamp (or PREFIX) to rebuild. Environment: JOBS (default: nproc).
set -euo pipefail

readonly RECIPE=1 # bump to force rebuilding every dependency
readonly TRIPLE=powerpc-linux-gnu

usage() {
  echo "usage: $0 PREFIX" >&2
  exit 2
}
[[ $# -eq 1 && -n $1 && $1 != -* ]] || usage

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$SCRIPT_DIR/.." && pwd)
TOOLCHAIN=${KBX_TOOLCHAIN_FILE:-$REPO_DIR/cmake/toolchains/$TRIPLE.cmake}
PREFIX=$(realpath -m -- "$1")
WORK=$(realpath -m -- "${KBX_DEPS_WORKDIR:-$PREFIX-work}")
LOGS=$WORK/logs
STAMPS=$PREFIX/.stamps
JOBS=${JOBS:-$(nproc)}

[[ -f $TOOLCHAIN ]] || { echo "toolchain file not found: $TOOLCHAIN" >&2; exit 1; }
mkdir -p "$PREFIX" "$WORK" "$LOGS" "$STAMPS"

export DEBIAN_FRONTEND=noninteractive
APT=(apt-get -o DPkg::Lock::Timeout=600 -q)
SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null; then SUDO=(sudo -E); fi
fi

# --- helpers ---------------------------------------------------------------

CURRENT_LOG=
say() { printf '[target-deps] %s\n' "$*"; }

on_exit() {
  local rc=$?
  [[ $rc -ne 0 ]] || return 0
  if [[ -n $CURRENT_LOG && -f $CURRENT_LOG ]]; then
    say "FAILED (exit $rc); last lines of $CURRENT_LOG:"
    tail -n 40 "$CURRENT_LOG" | sed 's/^/    /' >&2
  else
    say "FAILED (exit $rc)"
  fi
  exit "$rc"
}
trap on_exit EXIT

# run LOGNAME CMD...: run CMD with its output appended to the step's log
run() {
  local log=$LOGS/$1.log
  shift
  CURRENT_LOG=$log
  printf '+ %s\n' "$*" >>"$log"
  "$@" >>"$log" 2>&1
}

stamp_ok() { # stamp_ok NAME KEY
  [[ -f $STAMPS/$1.stamp && $(<"$STAMPS/$1.stamp") == "$2" ]]
}
stamp_write() { printf '%s\n' "$2" >"$STAMPS/$1.stamp"; }

pkg_installed() {
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]
}

APT_UPDATED=0
apt_update() {
  if [[ $APT_UPDATED -eq 0 ]]; then
    run "$1" "${SUDO[@]}" "${APT[@]}" update
    APT_UPDATED=1
  fi
}

# --- step: packages ----------------------------------------------------------

PACKAGES=(
  "g++-$TRIPLE" "binutils-$TRIPLE" qemu-user dpkg-dev googletest cmake ninja-build
  # The kit's runtime floor for the appliance (cmake/KBXFloor.cmake): the C
  # library's ABI lists and the cross compiler's position-independent
  # libstdc++.
  glibc-source libstdc++-12-pic-powerpc-cross python3
)

step_packages() {
  local missing=() p t0=$SECONDS
  for p in "${PACKAGES[@]}"; do
    pkg_installed "$p" || missing+=("$p")
  done
  if [[ ${#missing[@]} -eq 0 ]]; then
    say "packages: all present, skipped"
    return
  fi
  rm -f "$LOGS/packages.log"
  apt_update packages
  run packages "${SUDO[@]}" "${APT[@]}" install -y --no-install-recommends "${missing[@]}"
  say "packages: installed ${missing[*]} ($((SECONDS - t0))s)"
}

# cmake_install STEP SRC BUILD CONFIG [CMAKE_ARGS...]: configures SRC for
# the target in a fresh BUILD tree (Release, installed into PREFIX/lib),
# builds and installs it, and fails unless PREFIX/CONFIG, its CMake package
# file, was installed.
cmake_install() {
  local step=$1 src=$2 build=$3 config=$4
  shift 4
  rm -rf "$build"
  run "$step" cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DKBX_TARGET_DEPS_PREFIX="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    "$@"
  run "$step" cmake --build "$build" -j "$JOBS"
  run "$step" cmake --install "$build"
  [[ -f $PREFIX/$config ]] || {
    echo "$config was not installed" >>"$LOGS/$step.log"
    false
  }
}

# dep_step STEP VERSION FILE ACTION [ARGS...]: brings dependency STEP in
# VERSION into PREFIX by running ACTION ARGS... with a fresh log, unless the
# stamp of STEP holds VERSION and this recipe and PREFIX/FILE is there; then
# stamps it. Prints one line either way; ACTION may set STEP_NOTE (words after
# the version) and STEP_DONE (what it did, "built" unless set).
dep_step() {
  local step=$1 version=$2 file=$3 t0=$SECONDS key
  shift 3
  key="$step $version recipe $RECIPE"
  if stamp_ok "$step" "$key" && [[ -f $PREFIX/$file ]]; then
    say "$step $version: present, skipped"
    return
  fi
  rm -f "$LOGS/$step.log" "$STAMPS/$step.stamp"
  STEP_NOTE=''
  STEP_DONE=built
  "$@"
  stamp_write "$step" "$key"
  say "$step $version$STEP_NOTE: $STEP_DONE ($((SECONDS - t0))s)"
}

# need_file STEP FILE: fails the step unless FILE, the host's copy of its
# sources, is there.
need_file() {
  [[ -f $2 ]] && return
  echo "$(dirname "$2") missing" >"$LOGS/$1.log"
  CURRENT_LOG=$LOGS/$1.log
  false
}

# --- step: jsoncpp -----------------------------------------------------------

# host_dev_version PKG: the version to build, the host's PKG (installed, else
# the candidate), so that target and host builds use the same sources.
host_dev_version() {
  local v
  v=$(dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true)
  if [[ -z $v ]]; then
    v=$(apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}')
  fi
  [[ -n $v && $v != "(none)" ]] || { echo "cannot tell the $1 version" >&2; return 1; }
  printf '%s\n' "$v"
}

# source_name PKG VERSION DEFAULT: the source package that PKG=VERSION is
# built from.
source_name() {
  local s
  s=$(apt-cache show "$1=$2" 2>/dev/null | awk -F': ' '/^Source:/ {print $2; exit}')
  s=${s%% *} # "name (version)" form
  printf '%s\n' "${s:-$3}"
}

# Add deb-src entries for the Debian archive sources that only have "deb".
# deb822 stanzas in /etc/apt/sources.list.d/*.sources and one-line entries in
# sources.list(.d/*.list) are both handled; the result goes to kbx-deb-src.*.
ensure_deb_src() { # ensure_deb_src STEP SRCNAME VERSION
  local log=$1
  shift
  if apt-cache showsrc "$1" 2>/dev/null | grep -qx "Version: $2"; then
    return
  fi
  local dir=/etc/apt/sources.list.d out822 outlist tmp822 tmplist
  out822=$dir/kbx-deb-src.sources
  outlist=$dir/kbx-deb-src.list
  tmp822=$(mktemp)
  tmplist=$(mktemp)
  local f
  for f in "$dir"/*.sources; do
    [[ -f $f && $f != "$out822" ]] || continue
    # Copy each enabled stanza of Types "deb" pointing at a Debian archive,
    # with Types set to deb-src; skip stanzas that already include deb-src.
    awk '
      function flush() {
        if (n > 0 && isdeb && !hassrc && enabled && debian) {
          for (i = 1; i <= n; i++) print lines[i]
          print ""
        }
        n = 0; isdeb = 0; hassrc = 0; enabled = 1; debian = 0
      }
      BEGIN { n = 0; enabled = 1 }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]*#/ { next }
      {
        line = $0
        if (tolower(line) ~ /^types:/) {
          if (line ~ /[[:space:]]deb([[:space:]]|$)/) isdeb = 1
          if (line ~ /deb-src/) hassrc = 1
          line = "Types: deb-src"
        } else if (tolower(line) ~ /^enabled:[[:space:]]*no/) {
          enabled = 0
        } else if (tolower(line) ~ /^uris:/ && line ~ /debian/) {
          debian = 1
        } else if (tolower(line) ~ /^signed-by:/ && line ~ /debian-archive-keyring/) {
          debian = 1
        }
        lines[++n] = line
      }
      END { flush() }
    ' "$f" >>"$tmp822"
  done
  for f in /etc/apt/sources.list "$dir"/*.list; do
    [[ -f $f && $f != "$outlist" ]] || continue
    awk '$1 == "deb" && $0 ~ /debian/ { sub(/^deb/, "deb-src"); print }' "$f" >>"$tmplist"
  done
  if [[ ! -s $tmp822 && ! -s $tmplist ]]; then
    rm -f "$tmp822" "$tmplist"
    echo "no Debian archive entry found in the apt sources to derive deb-src from" >>"$LOGS/$log.log"
    CURRENT_LOG=$LOGS/$log.log
    return 1
  fi
  if [[ -s $tmp822 ]]; then
    { echo "# deb-src entries added by tools/build-target-deps.sh"; cat "$tmp822"; } |
      run "$log" "${SUDO[@]}" tee "$out822"
  fi
  if [[ -s $tmplist ]]; then
    { echo "# deb-src entries added by tools/build-target-deps.sh"; cat "$tmplist"; } |
      run "$log" "${SUDO[@]}" tee "$outlist"
  fi
  rm -f "$tmp822" "$tmplist"
  APT_UPDATED=0
  apt_update "$log"
  if ! apt-cache showsrc "$1" 2>/dev/null | grep -qx "Version: $2"; then
    echo "source package $1 version $2 is not available from the apt sources" >>"$LOGS/$log.log"
    CURRENT_LOG=$LOGS/$log.log
    return 1
  fi
}

# debian_source STEP SRCNAME VERSION SRCDIR: Debian's source package
# SRCNAME=VERSION unpacked into SRCDIR (dpkg-source applies Debian's patches),
# fetched into WORK/src/download unless already there.
debian_source() {
  local step=$1 src=$2 version=$3 srcdir=$4 dl=$WORK/src/download
  mkdir -p "$dl"
  if ! compgen -G "$dl/${src}_${version#*:}.dsc" >/dev/null; then
    ensure_deb_src "$step" "$src" "$version"
    cd "$dl"
    run "$step" "${APT[@]}" source --download-only "$src=$version"
    cd "$REPO_DIR"
  fi
  rm -rf "$srcdir"
  run "$step" dpkg-source -x "$dl/${src}_${version#*:}.dsc" "$srcdir"
}

# debian_step STEP DEVPKG SRCNAME CONFIG [CMAKE_ARGS...]: builds and installs
# for the target the sources of Debian's package DEVPKG in the host's version
# (its source package, SRCNAME when apt does not tell), unless the stamp
# of STEP holds that version and PREFIX/CONFIG, its CMake package file, is there.
# @UPSTREAM@ in CMAKE_ARGS stands for the upstream part of the version.
debian_step() {
  local step=$1 devpkg=$2 version
  version=$(host_dev_version "$devpkg")
  dep_step "$step" "$version" "$4" debian_build "$version" "$@"
}

# debian_build VERSION STEP DEVPKG SRCNAME CONFIG [CMAKE_ARGS...]: debian_step's
# build, of DEVPKG's sources in VERSION.
debian_build() {
  local version=$1 step=$2 devpkg=$3 src=$4 config=$5 upstream srcdir
  shift 5
  src=$(source_name "$devpkg" "$version" "$src")
  upstream=${version#*:}
  upstream=${upstream%-*}
  srcdir=$WORK/src/$step-$version
  debian_source "$step" "$src" "$version" "$srcdir"
  cmake_install "$step" "$srcdir" "$WORK/build/$step" "$config" "${@//@UPSTREAM@/$upstream}"
  STEP_NOTE=" ($src, upstream $upstream)"
}

# Same layout as Debian's libjsoncpp-dev: headers in include/jsoncpp/json,
# one shared library, target jsoncpp_lib (+ JsonCpp::JsonCpp).
step_jsoncpp() {
  debian_step jsoncpp libjsoncpp-dev libjsoncpp lib/cmake/jsoncpp/jsoncppConfig.cmake \
    -DCMAKE_INSTALL_INCLUDEDIR=include/jsoncpp \
    -DBUILD_SHARED_LIBS=ON \
    -DBUILD_STATIC_LIBS=OFF \
    -DBUILD_OBJECT_LIBS=OFF \
    -DJSONCPP_WITH_TESTS=OFF \
    -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
    -DJSONCPP_WITH_PKGCONFIG_SUPPORT=ON \
    -DJSONCPP_WITH_CMAKE_PACKAGE=ON
}

# --- step: googletest --------------------------------------------------------

step_googletest() {
  local version
  version=$(dpkg-query -W -f='${Version}' googletest)
  dep_step googletest "$version" lib/cmake/GTest/GTestConfig.cmake googletest_build
}

googletest_build() {
  local gsrc=/usr/src/googletest
  need_file googletest "$gsrc/CMakeLists.txt"
  cmake_install googletest "$gsrc" "$WORK/build/googletest" lib/cmake/GTest/GTestConfig.cmake \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_GMOCK=ON \
    -DINSTALL_GTEST=ON \
    -Dgtest_build_tests=OFF \
    -Dgmock_build_tests=OFF \
    -Dgtest_build_samples=OFF
}

# --- step: benchmark ---------------------------------------------------------

# Google Benchmark, for the benchmark programs of the target build
# (KBX_BUILD_BENCH), configured as Debian's libbenchmark-dev is (shared
# library, link-time optimised, the version given as the sources carry no
# Git tags), without the library's own tests. When cross compiling, its
# feature checks compile and do not run, which suffices on this target.
step_benchmark() {
  debian_step benchmark libbenchmark-dev benchmark lib/cmake/benchmark/benchmarkConfig.cmake \
    -DGIT_VERSION=@UPSTREAM@ \
    -DBUILD_SHARED_LIBS=ON \
    -DBENCHMARK_ENABLE_LTO=ON \
    -DBENCHMARK_ENABLE_WERROR=OFF \
    -DBENCHMARK_ENABLE_TESTING=OFF \
    -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
    -DBENCHMARK_USE_BUNDLED_GTEST=OFF \
    -DBENCHMARK_INSTALL_DOCS=OFF
}

# --- main --------------------------------------------------------------------

say "prefix $PREFIX (work dir $WORK)"
step_packages
step_jsoncpp
step_googletest
step_benchmark
CURRENT_LOG=
say "done: use -DCMAKE_TOOLCHAIN_FILE=$TOOLCHAIN -DKBX_TARGET_DEPS_PREFIX=$PREFIX"
