# CMake toolchain file: 32-bit big-endian PowerPC Linux (glibc), using Debian's
# cross toolchain (g++-powerpc-linux-gnu, binutils-powerpc-linux-gnu) and
# Debian's qemu-user (qemu-ppc) to run target executables from ctest.
#
# Usage:
#   tools/build-target-deps.sh build/ppc-deps
#   cmake -S . -B build/ppc -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchains/powerpc-linux-gnu.cmake \
#     -DKBX_TARGET_DEPS_PREFIX=$PWD/build/ppc-deps
#
# Target-built dependencies (JsonCpp, GoogleTest) are made by
# tools/build-target-deps.sh PREFIX; pass the same PREFIX here. Plain
# find_package(jsoncpp CONFIG) / find_package(GTest CONFIG) then find them
# (targets jsoncpp_lib / JsonCpp::JsonCpp, GTest::gtest[_main], GTest::gmock[_main]).
# A relative CMAKE_TOOLCHAIN_FILE is looked up below the build directory, so give
# an absolute one. Other prefixes with target libraries must be inside a find root:
# pass them as -DCMAKE_FIND_ROOT_PATH=/other/prefix (kept, searched after the
# roots set here) or point <Pkg>_DIR at the config directory; a plain
# CMAKE_PREFIX_PATH entry outside the roots is re-rooted below them and not found.
#
# Cache variables:
#   KBX_TARGET_DEPS_PREFIX  prefix holding target-built dependencies. Default:
#                           $ENV{KBX_TARGET_DEPS_PREFIX}, else <repo>/build/ppc-deps
#                           if that directory exists.
#   KBX_TARGET_SYSROOT      root of the target C/C++ runtime (default
#                           /usr/powerpc-linux-gnu, from Debian's *-powerpc-cross
#                           packages). Used as a find root and as qemu's -L.
#   KBX_QEMU_PPC            qemu user-mode emulator (qemu-ppc or qemu-ppc-static).
#   KBX_QEMU_EXTRA_ARGS     extra emulator arguments (;-list), e.g.
#                           "-E;LD_LIBRARY_PATH=/some/dir" or "-cpu;e600".
#
# Note: CMAKE_SYSROOT is deliberately NOT set. Debian's cross gcc already knows
# /usr/powerpc-linux-gnu/{include,lib}; passing --sysroot=/usr/powerpc-linux-gnu
# would make it look for usr/include below that directory and fail.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(_kbx_triple powerpc-linux-gnu)

set(KBX_TARGET_SYSROOT "/usr/${_kbx_triple}"
    CACHE PATH "Root of the target C/C++ runtime (Debian cross packages)")

# Prefix with target-built dependencies.
if(NOT KBX_TARGET_DEPS_PREFIX AND DEFINED ENV{KBX_TARGET_DEPS_PREFIX})
  set(_kbx_deps_default "$ENV{KBX_TARGET_DEPS_PREFIX}")
elseif(NOT KBX_TARGET_DEPS_PREFIX AND IS_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}/../../build/ppc-deps")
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

# Compilers: plain names are looked up in PATH (/usr/bin).
set(CMAKE_C_COMPILER ${_kbx_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_kbx_triple}-g++)

# Cross binutils (host programs: never searched below the find roots).
foreach(_kbx_tool AR RANLIB STRIP NM OBJDUMP OBJCOPY READELF ADDR2LINE)
  string(TOLOWER "${_kbx_tool}" _kbx_tool_name)
  find_program(CMAKE_${_kbx_tool} NAMES ${_kbx_triple}-${_kbx_tool_name}
               NO_CMAKE_FIND_ROOT_PATH)
  if(NOT CMAKE_${_kbx_tool})
    message(FATAL_ERROR "${_kbx_triple}-${_kbx_tool_name} not found: "
                        "install binutils-${_kbx_triple} (tools/build-target-deps.sh does)")
  endif()
endforeach()
unset(_kbx_tool)
unset(_kbx_tool_name)

# Target libraries, headers and packages only from the target runtime and the
# deps prefix; programs only from the host.
# A CMAKE_FIND_ROOT_PATH given by the caller is kept (searched after these).
list(PREPEND CMAKE_FIND_ROOT_PATH "${KBX_TARGET_SYSROOT}")
if(KBX_TARGET_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${KBX_TARGET_DEPS_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${KBX_TARGET_DEPS_PREFIX}")
  list(REMOVE_DUPLICATES CMAKE_PREFIX_PATH)
endif()
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (if a project uses it) must not report host .pc files either.
set(_kbx_pc_dirs "${KBX_TARGET_SYSROOT}/lib/pkgconfig")
if(KBX_TARGET_DEPS_PREFIX)
  list(APPEND _kbx_pc_dirs "${KBX_TARGET_DEPS_PREFIX}/lib/pkgconfig"
       "${KBX_TARGET_DEPS_PREFIX}/share/pkgconfig")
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
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KBX_QEMU_PPC};-L;${KBX_TARGET_SYSROOT}")
  if(KBX_QEMU_EXTRA_ARGS)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR ${KBX_QEMU_EXTRA_ARGS})
  endif()
else()
  message(WARNING "qemu-ppc not found (Debian package qemu-user): "
                  "target test executables cannot be run")
endif()

# Let try_compile()/check_*() projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
     KBX_TARGET_SYSROOT KBX_TARGET_DEPS_PREFIX KBX_QEMU_PPC KBX_QEMU_EXTRA_ARGS)
list(REMOVE_DUPLICATES CMAKE_TRY_COMPILE_PLATFORM_VARIABLES)

unset(_kbx_triple)
