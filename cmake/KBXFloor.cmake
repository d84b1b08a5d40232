# The appliance's runtime floor for the kit's modules, built with the kit
# for the PowerPC target with Debian's cross toolchain (a vendor's sysroot
# is of the appliance's own age and needs none of it):
#   - stub libc.so.6, libm.so.6, libpthread.so.0, libdl.so.2, librt.so.1,
#     ld.so.1, libstdc++.so.6 and libgcc_s.so.1 (sdk/floor/make_stubs.py),
#     each symbol at the newest version at or below the floor lines of
#     KBX_APPLIANCE_RULES, for the linker alone;
#   - kbx_floor_*.o, hidden replacements of what the toolchain's headers
#     and C++ runtime call and the floor lacks under any version;
#   - libstdc++_pic.a of the same compiler, from which what is newer than
#     the floor's libstdc++.so.6 is linked into the module, hidden, with
#     kbx_floor_terminate.o (sdk/floor/terminate.cpp);
#   - the linker scripts libc.so and libstdc++.so that put these in the
#     link where the compiler names -lc and -lstdc++, and libNAME.so links
#     for the other stubs.
# All of it goes into ${CMAKE_INSTALL_LIBDIR}/kbx/floor (sdk component);
# kbx_add_module and kbxclient.pc's module_ldflags put that directory
# first in the module's library search path (KBXClient_FLOOR_DIR).
include_guard(GLOBAL)

set(KBX_APPLIANCE_RULES "${PROJECT_SOURCE_DIR}/sdk/appliance_rules.txt" CACHE FILEPATH
  "The appliance's rules (floor lines) that the kit and kbx-check hold modules to")
set(KBX_FLOOR_DIR "")
if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "powerpc" OR KBX_SYSROOT)
  return()
endif()

file(GLOB _kbx_glibc_sources /usr/src/glibc/glibc-*.tar.xz)
list(SORT _kbx_glibc_sources)
list(POP_BACK _kbx_glibc_sources _kbx_glibc_default)
set(KBX_GLIBC_SOURCE "${_kbx_glibc_default}" CACHE FILEPATH
  "The glibc source archive whose ABI lists give the floor's stub C libraries (Debian's glibc-source)")
unset(_kbx_glibc_sources)
unset(_kbx_glibc_default)
if(NOT EXISTS "${KBX_GLIBC_SOURCE}")
  message(FATAL_ERROR "The appliance's floor is built from the glibc source's ABI lists: install "
                      "Debian's glibc-source (tools/setup-debian.sh does), or name the archive "
                      "as KBX_GLIBC_SOURCE")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
enable_language(C)

# The ABI lists of 32-bit PowerPC with its floating-point unit, and the
# Versions files that say what libc.so.6 took over from the other libraries.
set(_kbx_abi ${PROJECT_BINARY_DIR}/floor/glibc)
get_filename_component(_kbx_glibc_top "${KBX_GLIBC_SOURCE}" NAME)
string(REGEX REPLACE "\\.tar\\.[a-z0-9]+$" "" _kbx_glibc_top "${_kbx_glibc_top}")
set(_kbx_ppc ${_kbx_glibc_top}/sysdeps/unix/sysv/linux/powerpc/powerpc32)
set(_kbx_abi_files ${_kbx_ppc}/fpu/libc.abilist ${_kbx_ppc}/fpu/libm.abilist
  ${_kbx_ppc}/ld.abilist ${_kbx_glibc_top}/nptl/Versions ${_kbx_glibc_top}/dlfcn/Versions
  ${_kbx_glibc_top}/rt/Versions)
if(NOT EXISTS ${_kbx_abi}/${_kbx_ppc}/fpu/libc.abilist)
  file(MAKE_DIRECTORY ${_kbx_abi})
  execute_process(COMMAND tar -xf "${KBX_GLIBC_SOURCE}" ${_kbx_abi_files}
    WORKING_DIRECTORY ${_kbx_abi} RESULT_VARIABLE _kbx_status ERROR_VARIABLE _kbx_error)
  if(NOT _kbx_status EQUAL 0)
    message(FATAL_ERROR "${KBX_GLIBC_SOURCE} has no 32-bit PowerPC ABI lists: ${_kbx_error}")
  endif()
endif()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++_pic.a
  OUTPUT_VARIABLE _kbx_stdcxx_pic OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${_kbx_stdcxx_pic}")
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no libstdc++_pic.a: install Debian's "
                      "libstdc++-${CMAKE_CXX_COMPILER_VERSION_MAJOR}-pic-powerpc-cross")
endif()
foreach(_kbx_lib libstdc++.so.6 libgcc_s.so.1)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_kbx_lib}
    OUTPUT_VARIABLE _kbx_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(_kbx_path "${_kbx_path}" REALPATH)
  list(APPEND _kbx_elf_args --elf "${_kbx_lib}=${_kbx_path}")
endforeach()

set(KBX_FLOOR_DIR ${PROJECT_BINARY_DIR}/floor/lib)
set(_kbx_stubs libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 ld.so.1
  libstdc++.so.6 libgcc_s.so.1)
list(TRANSFORM _kbx_stubs PREPEND ${KBX_FLOOR_DIR}/ OUTPUT_VARIABLE _kbx_stub_files)
add_custom_command(OUTPUT ${_kbx_stub_files} ${KBX_FLOOR_DIR}/symbols.txt
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/sdk/floor/make_stubs.py
    --rules ${KBX_APPLIANCE_RULES} --out ${KBX_FLOOR_DIR} --cc ${CMAKE_C_COMPILER}
    --readelf ${CMAKE_READELF}
    --abilist libc.so.6=${_kbx_abi}/${_kbx_ppc}/fpu/libc.abilist
    --abilist libm.so.6=${_kbx_abi}/${_kbx_ppc}/fpu/libm.abilist
    --abilist ld.so.1=${_kbx_abi}/${_kbx_ppc}/ld.abilist
    --moved libpthread.so.0=${_kbx_abi}/${_kbx_glibc_top}/nptl/Versions
    --moved libdl.so.2=${_kbx_abi}/${_kbx_glibc_top}/dlfcn/Versions
    --moved librt.so.1=${_kbx_abi}/${_kbx_glibc_top}/rt/Versions
    # The clocks came into libc.so.6 from librt.so.1 in glibc 2.17.
    --moved-names librt.so.1=clock_getcpuclockid,clock_getres,clock_gettime,clock_nanosleep,clock_settime
    ${_kbx_elf_args}
  DEPENDS ${PROJECT_SOURCE_DIR}/sdk/floor/make_stubs.py ${KBX_APPLIANCE_RULES}
  COMMENT "The appliance's floor: stub runtime libraries"
  VERBATIM)

# The replacements, one job a file, each an object that every module links
# (unused sections dropped by --gc-sections): a module that defines one of
# their names itself is refused by the linker ("multiple definition"),
# rather than getting a second copy in silence.
set(_kbx_replacements single_threaded stat utimensat aligned_alloc clock_waits)
foreach(_kbx_name IN LISTS _kbx_replacements)
  add_library(kbx_floor_${_kbx_name} OBJECT sdk/floor/${_kbx_name}.c)
  set_target_properties(kbx_floor_${_kbx_name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(kbx_floor_${_kbx_name} PRIVATE -O2 -g -ffunction-sections -Wall -Wextra
    -Werror "-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.")
endforeach()
add_library(kbx_floor_terminate OBJECT sdk/floor/terminate.cpp)
set_target_properties(kbx_floor_terminate PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(kbx_floor_terminate PRIVATE -O2 -g -Wall -Wextra -Werror
  "-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.")
# The linker scripts name their files without a directory: the linker finds
# them in the library search path, where the floor directory comes first.
file(WRITE ${KBX_FLOOR_DIR}/libc.so
  "/* The appliance's C library at its floor, with the kit's replacements; what\n"
  "   glibc 2.34 moved into libc.so.6 from the libraries that held it at the floor. */\n"
  "GROUP ( libc.so.6 libc_nonshared.a\n"
  "  AS_NEEDED ( libpthread.so.0 libdl.so.2 librt.so.1 ld.so.1 ) )\n"
  "INPUT ( kbx_floor_single_threaded.o kbx_floor_stat.o kbx_floor_utimensat.o\n"
  "  kbx_floor_aligned_alloc.o kbx_floor_clock_waits.o )\n")
file(WRITE ${KBX_FLOOR_DIR}/libstdc++.so
  "/* The appliance's libstdc++.so.6 at its floor; what is newer comes from\n"
  "   the compiler's position-independent runtime, hidden in the module. */\n"
  "INPUT ( libstdc++.so.6 kbx_floor_terminate.o libstdc++_pic.a )\n")
foreach(_kbx_pair libm.so:libm.so.6 libpthread.so:libpthread.so.0 libdl.so:libdl.so.2
                  librt.so:librt.so.1 libgcc_s.so:libgcc_s.so.1)
  string(REPLACE ":" ";" _kbx_pair "${_kbx_pair}")
  list(GET _kbx_pair 0 _kbx_link)
  list(GET _kbx_pair 1 _kbx_soname)
  file(CREATE_LINK ${_kbx_soname} ${KBX_FLOOR_DIR}/${_kbx_link} SYMBOLIC)
endforeach()
# The objects under names of their own in the floor directory.
set(_kbx_objects "")
set(_kbx_copies "")
set(_kbx_depends "")
foreach(_kbx_name IN LISTS _kbx_replacements ITEMS terminate)
  list(APPEND _kbx_objects ${KBX_FLOOR_DIR}/kbx_floor_${_kbx_name}.o)
  list(APPEND _kbx_copies COMMAND ${CMAKE_COMMAND} -E copy
    $<TARGET_OBJECTS:kbx_floor_${_kbx_name}> ${KBX_FLOOR_DIR}/kbx_floor_${_kbx_name}.o)
  list(APPEND _kbx_depends kbx_floor_${_kbx_name} $<TARGET_OBJECTS:kbx_floor_${_kbx_name}>)
endforeach()
add_custom_command(OUTPUT ${KBX_FLOOR_DIR}/libstdc++_pic.a ${_kbx_objects}
  COMMAND ${CMAKE_COMMAND} -E copy ${_kbx_stdcxx_pic} ${KBX_FLOOR_DIR}/libstdc++_pic.a
  ${_kbx_copies}
  DEPENDS ${_kbx_stdcxx_pic} ${_kbx_depends}
  VERBATIM)
add_custom_target(kbx_floor_files ALL DEPENDS ${_kbx_stub_files} ${KBX_FLOOR_DIR}/libstdc++_pic.a
  ${_kbx_objects})

# The compiler whose runtime was copied: a module's must be of its version.
file(WRITE ${KBX_FLOOR_DIR}/compiler.txt "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}\n")

# What the module needs in the linker's search path, as it ships in the SDK.
install(FILES ${_kbx_stub_files} ${KBX_FLOOR_DIR}/libstdc++_pic.a ${_kbx_objects}
  ${KBX_FLOOR_DIR}/libc.so ${KBX_FLOOR_DIR}/libstdc++.so
  ${KBX_FLOOR_DIR}/libm.so ${KBX_FLOOR_DIR}/libpthread.so ${KBX_FLOOR_DIR}/libdl.so
  ${KBX_FLOOR_DIR}/librt.so ${KBX_FLOOR_DIR}/libgcc_s.so ${KBX_FLOOR_DIR}/symbols.txt
  ${KBX_FLOOR_DIR}/compiler.txt
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/kbx/floor COMPONENT sdk)

unset(_kbx_replacements)
unset(_kbx_objects)
unset(_kbx_copies)
unset(_kbx_depends)
unset(_kbx_name)
unset(_kbx_abi)
unset(_kbx_abi_files)
unset(_kbx_ppc)
unset(_kbx_glibc_top)
unset(_kbx_stdcxx_pic)
unset(_kbx_elf_args)
unset(_kbx_stubs)
unset(_kbx_stub_files)
unset(_kbx_pair)
unset(_kbx_link)
unset(_kbx_soname)
unset(_kbx_lib)
unset(_kbx_path)
