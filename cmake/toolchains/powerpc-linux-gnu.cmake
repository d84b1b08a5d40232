# CMake toolchain file: 32-bit big-endian PowerPC Linux (glibc). By default it
# uses Debian's cross toolchain (g++-powerpc-linux-gnu, binutils-powerpc-linux-gnu)
# and its target runtime in /usr/powerpc-linux-gnu; with KBX_CROSS_PREFIX and
# KBX_SYSROOT it uses a vendor SDK's cross compiler and system root instead.
# Debian's qemu-user (qemu-ppc) runs target executables from ctest.
#
# Usage (Debian's cross toolchain):
#   tools/build-target-deps.sh build/ppc-deps
#   cmake -S . -B build/ppc -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchains/powerpc-linux-gnu.cmake \
#     -DKBX_TARGET_DEPS_PREFIX=$PWD/build/ppc-deps
#
# Usage (a vendor SDK: its compilers /opt/sdk/bin/powerpc-vendor-linux-gnu-g++
# and so on, its sysroot holding the appliance's C library, libstdc++ and
# libraries, JsonCpp among them):
#   cmake -S . -B build/appliance -G Ninja -DCMAKE_BUILD_TYPE=Release \
#     -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchains/powerpc-linux-gnu.cmake \
#     -DKBX_CROSS_PREFIX=/opt/sdk/bin/powerpc-vendor-linux-gnu- \
#     -DKBX_SYSROOT=/opt/sdk/sysroot -DKBX_BUILD_TESTS=OFF
#
# Target-built dependencies (JsonCpp, GoogleTest, Google Benchmark) are made by
# tools/build-target-deps.sh PREFIX; pass the same PREFIX here. Plain
# find_package(jsoncpp CONFIG) / find_package(GTest CONFIG) /
# find_package(benchmark) then find them (targets jsoncpp_lib / JsonCpp::JsonCpp,
# GTest::gtest[_main], GTest::gmock[_main], benchmark::benchmark).
# With a sysroot, they are looked for in the sysroot (after the deps prefix,
# when one is given).
# A relative CMAKE_TOOLCHAIN_FILE is looked up below the build directory, so give
# an absolute one. Other prefixes with target libraries must be inside a find root:
# pass them as -DCMAKE_FIND_ROOT_PATH=/other/prefix (kept, searched after the
# roots set here) or point <Pkg>_DIR at the config directory; a plain
# CMAKE_PREFIX_PATH entry outside the roots is re-rooted below them and not found.
#
# Cache variables (each may also come from the environment variable of the
# same name when not given on the command line):
#   KBX_CROSS_PREFIX        what the cross tools' names begin with, a directory
#                           included or not: <prefix>gcc, <prefix>g++, <prefix>ar,
#                           ... Default: powerpc-linux-gnu- (Debian's, from PATH).
#                           Full compiler paths may be given instead as
#                           CMAKE_C_COMPILER and CMAKE_CXX_COMPILER; the binutils
#                           are then the ones beside the C++ compiler with its prefix.
#   KBX_SYSROOT             the target system root of a vendor SDK, used as
#                           CMAKE_SYSROOT (the compiler's --sysroot), as the find
#                           root for libraries, headers and packages, for
#                           pkg-config and as qemu's -L. Default: empty, for
#                           Debian's cross toolchain, which knows its runtime
#                           in /usr/powerpc-linux-gnu without one.
#   KBX_TARGET_DEPS_PREFIX  prefix holding target-built dependencies. Default:
#                           $ENV{KBX_TARGET_DEPS_PREFIX}, else (without a sysroot)
#                           for this file in the checkout <repo>/build/ppc-deps,
#                           for an installed one PREFIX/kbx-platform, if that
#                           directory exists.
#   KBX_QEMU_PPC            qemu user-mode emulator (qemu-ppc or qemu-ppc-static).
#   KBX_QEMU_EXTRA_ARGS     extra emulator arguments (;-list), e.g.
#                           "-E;LD_LIBRARY_PATH=/some/dir".
# qemu takes the CPU model to emulate from the environment at test time:
# QEMU_CPU=e300c3 ctest ... runs the same build on an e300c3 core.
#
# Note: without KBX_SYSROOT, CMAKE_SYSROOT is deliberately NOT set. Debian's
# cross gcc already knows /usr/powerpc-linux-gnu/{include,lib}; passing
# --sysroot=/usr/powerpc-linux-gnu would make it look for usr/include below
# that directory and fail.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(_kbx_triple powerpc-linux-gnu)

# Defaults from the environment, for the first configuration.
set(_kbx_cross_prefix_default "${_kbx_triple}-")
set(_kbx_sysroot_default "")
if(DEFINED ENV{KBX_CROSS_PREFIX})
  set(_kbx_cross_prefix_default "$ENV{KBX_CROSS_PREFIX}")
endif()
if(DEFINED ENV{KBX_SYSROOT})
  set(_kbx_sysroot_default "$ENV{KBX_SYSROOT}")
endif()
set(KBX_CROSS_PREFIX "${_kbx_cross_prefix_default}" CACHE STRING
    "What the cross tools' names begin with (<prefix>g++), a directory included or not")
set(KBX_SYSROOT "${_kbx_sysroot_default}" CACHE PATH
    "System root of a vendor SDK; empty for Debian's cross toolchain")
unset(_kbx_cross_prefix_default)
unset(_kbx_sysroot_default)

if(KBX_SYSROOT)
  if(NOT IS_DIRECTORY "${KBX_SYSROOT}")
    message(FATAL_ERROR "KBX_SYSROOT=${KBX_SYSROOT} is no directory")
  endif()
  get_filename_component(_kbx_sysroot "${KBX_SYSROOT}" ABSOLUTE)
  set(CMAKE_SYSROOT "${_kbx_sysroot}")
  # The target runtime: what qemu's -L and the find roots point at.
  set(_kbx_runtime_root "${_kbx_sysroot}")
else()
  set(_kbx_runtime_root "/usr/${_kbx_triple}")
endif()

# This file in the checkout (cmake/toolchains/, beside the kit's CMake
# files) or installed with the kit (PREFIX/share/kbx/toolchains/). Installed,
# its own prefix is a find root, so that the KBXClient package and
# kbxclient.pc installed with it are found without more options.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/../KBXModule.cmake")
  set(_kbx_kit_prefix "")
else()
  get_filename_component(_kbx_kit_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
endif()

# Prefix with target-built dependencies; in the checkout, build/ppc-deps
# when it is there; installed, the kit's kbx-platform/ when it is there (the
# target's JsonCpp and the platform's stand-ins for module tests, a package
# of their own).
if(NOT KBX_TARGET_DEPS_PREFIX AND DEFINED ENV{KBX_TARGET_DEPS_PREFIX})
  set(_kbx_deps_default "$ENV{KBX_TARGET_DEPS_PREFIX}")
elseif(NOT KBX_TARGET_DEPS_PREFIX AND NOT KBX_SYSROOT AND _kbx_kit_prefix
       AND IS_DIRECTORY "${_kbx_kit_prefix}/kbx-platform")
  set(_kbx_deps_default "${_kbx_kit_prefix}/kbx-platform")
elseif(NOT KBX_TARGET_DEPS_PREFIX AND NOT KBX_SYSROOT AND NOT _kbx_kit_prefix
       AND IS_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}/../../build/ppc-deps")
  get_filename_component(_kbx_deps_default "${CMAKE_CURRENT_LIST_DIR}/../../build/ppc-deps"
                         ABSOLUTE)
else()
  set(_kbx_deps_default "")
endif()
set(KBX_TARGET_DEPS_PREFIX "${_kbx_deps_default}"
    CACHE PATH "Prefix with target-built dependencies (tools/build-target-deps.sh PREFIX)")
unset(_kbx_deps_default)
if(KBX_TARGET_DEPS_PREFIX AND NOT IS_ABSOLUTE "${KBX_TARGET_DEPS_PREFIX}")
  # A relative path means relative to the directory cmake was started in.
  if(DEFINED ENV{PWD})
    set(_kbx_base "$ENV{PWD}")
  else()
    set(_kbx_base "${CMAKE_BINARY_DIR}")
  endif()
  get_filename_component(KBX_TARGET_DEPS_PREFIX "${KBX_TARGET_DEPS_PREFIX}" ABSOLUTE
                         BASE_DIR "${_kbx_base}")
  set(KBX_TARGET_DEPS_PREFIX "${KBX_TARGET_DEPS_PREFIX}" CACHE PATH "" FORCE)
  unset(_kbx_base)
endif()
if(KBX_TARGET_DEPS_PREFIX AND NOT IS_DIRECTORY "${KBX_TARGET_DEPS_PREFIX}")
  message(WARNING "KBX_TARGET_DEPS_PREFIX=${KBX_TARGET_DEPS_PREFIX} does not exist: "
                  "run tools/build-target-deps.sh ${KBX_TARGET_DEPS_PREFIX}")
endif()

# Compilers: names without a directory are looked up in PATH. Compilers given
# on the command line are kept.
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER "${KBX_CROSS_PREFIX}gcc")
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER "${KBX_CROSS_PREFIX}g++")
endif()

# Cross binutils, by the prefix of the C++ compiler's name (host programs:
# never searched below the find roots).
get_filename_component(_kbx_cxx_name "${CMAKE_CXX_COMPILER}" NAME)
get_filename_component(_kbx_cxx_dir "${CMAKE_CXX_COMPILER}" DIRECTORY)
string(REGEX REPLACE "(g\\+\\+|c\\+\\+)(-[0-9.]+)?$" "" _kbx_tool_prefix "${_kbx_cxx_name}")
if(_kbx_cxx_dir)
  set(_kbx_tool_hints HINTS "${_kbx_cxx_dir}" NO_DEFAULT_PATH)
else()
  set(_kbx_tool_hints "")
endif()
foreach(_kbx_tool AR RANLIB STRIP NM OBJDUMP OBJCOPY READELF ADDR2LINE)
  string(TOLOWER "${_kbx_tool}" _kbx_tool_name)
  find_program(CMAKE_${_kbx_tool} NAMES ${_kbx_tool_prefix}${_kbx_tool_name}
               ${_kbx_tool_hints} NO_CMAKE_FIND_ROOT_PATH)
  if(NOT CMAKE_${_kbx_tool})
    message(FATAL_ERROR "${_kbx_tool_prefix}${_kbx_tool_name} not found (${_kbx_cxx_dir}): install "
                        "binutils-${_kbx_triple} (tools/build-target-deps.sh does), or give the "
                        "SDK's prefix as KBX_CROSS_PREFIX")
  endif()
endforeach()
unset(_kbx_tool)
unset(_kbx_tool_name)
unset(_kbx_tool_hints)
unset(_kbx_tool_prefix)
unset(_kbx_cxx_name)
unset(_kbx_cxx_dir)

# Target libraries, headers and packages only from the target runtime and the
# deps prefix; programs only from the host.
# A CMAKE_FIND_ROOT_PATH given by the caller is kept (searched after these).
list(PREPEND CMAKE_FIND_ROOT_PATH "${_kbx_runtime_root}")
if(KBX_TARGET_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${KBX_TARGET_DEPS_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${KBX_TARGET_DEPS_PREFIX}")
  list(REMOVE_DUPLICATES CMAKE_PREFIX_PATH)
endif()
if(_kbx_kit_prefix)
  list(APPEND CMAKE_FIND_ROOT_PATH "${_kbx_kit_prefix}")
endif()
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (if a project uses it) must not report host .pc files either.
if(KBX_SYSROOT)
  set(_kbx_pc_dirs "${_kbx_runtime_root}/usr/lib/pkgconfig" "${_kbx_runtime_root}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_kbx_runtime_root}")
else()
  set(_kbx_pc_dirs "${_kbx_runtime_root}/lib/pkgconfig")
endif()
if(KBX_TARGET_DEPS_PREFIX)
  list(APPEND _kbx_pc_dirs "${KBX_TARGET_DEPS_PREFIX}/lib/pkgconfig"
       "${KBX_TARGET_DEPS_PREFIX}/share/pkgconfig")
endif()
if(_kbx_kit_prefix)
  list(APPEND _kbx_pc_dirs "${_kbx_kit_prefix}/lib/pkgconfig"
       "${_kbx_kit_prefix}/lib/${_kbx_triple}/pkgconfig")
endif()
string(REPLACE ";" ":" _kbx_pc_dirs "${_kbx_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_kbx_pc_dirs}")
unset(_kbx_pc_dirs)

# Emulator for ctest, gtest_discover_tests and add_custom_command(COMMAND <target>).
# Shared libraries from the build tree and the deps prefix are found through the
# build RPATH that CMake writes by default (absolute host paths; qemu's -L only
# redirects paths that exist below the -L directory, others are opened as is),
# so no LD_LIBRARY_PATH is needed. Keep CMAKE_SKIP_RPATH/CMAKE_SKIP_BUILD_RPATH off.
# (The linker writes DT_RUNPATH, which is not inherited: CMake gives each shared
# library and module its own, so dlopen() of a module by absolute path works too.)
find_program(KBX_QEMU_PPC NAMES qemu-ppc qemu-ppc-static NO_CMAKE_FIND_ROOT_PATH
             DOC "qemu user-mode emulator for 32-bit PowerPC")
set(KBX_QEMU_EXTRA_ARGS "" CACHE STRING "Extra arguments for the qemu emulator (;-list)")
if(KBX_QEMU_PPC)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KBX_QEMU_PPC};-L;${_kbx_runtime_root}")
  if(KBX_QEMU_EXTRA_ARGS)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR ${KBX_QEMU_EXTRA_ARGS})
  endif()
else()
  message(WARNING "qemu-ppc not found (Debian package qemu-user): "
                  "target test executables cannot be run")
endif()

# Let try_compile()/check_*() projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
     KBX_CROSS_PREFIX KBX_SYSROOT KBX_TARGET_DEPS_PREFIX KBX_QEMU_PPC KBX_QEMU_EXTRA_ARGS)
list(REMOVE_DUPLICATES CMAKE_TRY_COMPILE_PLATFORM_VARIABLES)

unset(_kbx_triple)
unset(_kbx_kit_prefix)
unset(_kbx_runtime_root)
unset(_kbx_sysroot)
