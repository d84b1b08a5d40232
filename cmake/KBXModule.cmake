# The kit's two functions for module authors, brought by
# find_package(KBXClient):
#
#   kbx_add_module(NAME SOURCES...)
#   kbx_add_module(NAME [NO_INSTALL] [DESTINATION DIR] [ALLOW_NEEDED LIB...] SOURCES SOURCES...)
#     A web API module, libNAME.so, built right for the appliance. With no
#     option the sources follow the name; with options they follow the
#     keyword SOURCES (which the list after ALLOW_NEEDED would otherwise
#     take in).
#     - it links KBXClient::KBXClient (the toolkit, JsonCpp, the platform's
#       web framework) with no undefined symbol (-z defs);
#     - hidden visibility, inline functions hidden too, and a version script
#       that exports GetAPITable and gTable alone (kbx_module.map);
#     - its own names bound inside it (-Bsymbolic), so that another module's
#       gTable or GetAPITable loaded first cannot take them over;
#     - KBXClient::runtime_compat, so that it needs no newer C++ runtime than
#       the appliance's in any build type;
#     - for the PowerPC target with a kit built by Debian's cross toolchain,
#       the appliance's runtime floor (KBXClient_FLOOR_DIR, the kit's
#       lib/kbx/floor) first in the library search path: the C and C++
#       runtimes bound at versions the appliance has, what the floor lacks
#       replaced or copied into the module hidden, unused sections dropped
#       (--gc-sections); docs/writing-a-module.md says what that covers;
#     - for the PowerPC target, thread-local storage reached through
#       __tls_get_addr alone (--no-tls-get-addr-optimize): the optimised
#       entry of the linker's default came with a newer C runtime than the
#       appliance's oldest;
#     - no executable stack, a build ID, debug info in every build type;
#     - kbx-check --strict run on the linked file: a breach, or a rule that
#       it could not run, fails the build with the checker's lines. ALLOW_NEEDED (and the cache variable
#       KBXClient_ALLOW_NEEDED) names libraries that ship with the module,
#       for kbx-check --allow-needed. The directories of the shared
#       libraries of this project that the module links (a team's own
#       helper library, allowed with ALLOW_NEEDED), and of the kit's
#       libraries, are kbx-check's --library-path, so that the checker finds
#       them as the module's test does;
#     - installed (unless NO_INSTALL) into DESTINATION (default
#       CMAKE_INSTALL_LIBDIR) without RUNPATH, stripped, its debug info
#       split off into DESTINATION/debug/.build-id/NN/REST.debug.
#
#   kbx_add_module_test(NAME SOURCES...)
#     A test program of a module's handlers in-process: built against the
#     development stand-in of the web framework's request and response
#     (<kbx/devhost/webapi/dev_webapi.h>, the testkit component) and
#     registered with CTest. In a cross build CTest runs it under
#     CMAKE_CROSSCOMPILING_EMULATOR (qemu-user). Its library path holds the
#     directories of libKBXClient.so, the platform's libraries and JsonCpp,
#     and of the shared libraries of this project that it links (the
#     guest's library path under the emulator). Built with the project's
#     flags, a sanitizer build's test program is itself instrumented, so
#     that the sanitizer's runtime comes first in it.
#
# The library paths are worked out when the directory that called the
# function has been read, so that target_link_libraries after the call
# counts.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(KBXClient_MODULE_VERSION_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/kbx_module.map")
set(_KBXClient_SPLIT_DEBUG "${CMAKE_CURRENT_LIST_DIR}/KBXSplitDebug.cmake")
option(KBXClient_USE_FLOOR "Link the kit's modules against the appliance's runtime floor" ON)
set(KBXClient_FLOOR_DIR "")
if(KBXClient_USE_FLOOR AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/../../kbx/floor/compiler.txt")
  get_filename_component(KBXClient_FLOOR_DIR "${CMAKE_CURRENT_LIST_DIR}/../../kbx/floor" ABSOLUTE)
endif()
set(KBXClient_ALLOW_NEEDED "" CACHE STRING
  "Libraries (sonames or shell patterns) that ship with the modules, accepted by kbx-check")

# The directories (generator expressions) of the kit's libraries: the
# toolkit, the platform's web framework and JsonCpp.
function(_kbx_kit_library_path out)
  set(path "$<TARGET_FILE_DIR:KBXClient::KBXClient>" "$<TARGET_FILE_DIR:KBXClient::webapi>")
  if(TARGET jsoncpp_lib)
    list(APPEND path "$<TARGET_FILE_DIR:jsoncpp_lib>")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Sets `out` to the directories (generator expressions) of the shared
# libraries built by this project that `target` links, directly or through
# the libraries it links.
function(_kbx_project_library_path target out)
  set(path "")
  set(seen "")
  get_target_property(todo ${target} LINK_LIBRARIES)
  while(todo)
    list(POP_FRONT todo item)
    # $<LINK_ONLY:lib> and the like name a library too.
    string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" item "${item}")
    if(NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${item}")
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      list(APPEND path "$<TARGET_FILE_DIR:${item}>")
    endif()
    set(properties INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND properties LINK_LIBRARIES)
    endif()
    foreach(property IN LISTS properties)
      get_target_property(more ${item} ${property})
      if(more)
        list(APPEND todo ${more})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES path)
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Run once the calling directory has been read, when the module's libraries
# are known: kbx-check after each link. The project's own shared libraries
# are found by their build-tree directories. On the development machine
# kbx-check loads the kit's libraries from its own installation; for the
# target, whose table it reads under the emulator, it is also told where the
# kit's libraries and the platform's are.
function(_kbx_module_check name)
  _kbx_project_library_path(${name} path)
  if(CMAKE_CROSSCOMPILING)
    _kbx_kit_library_path(kit)
    list(APPEND path ${kit})
  endif()
  set(allow "")
  get_target_property(needed ${name} KBX_ALLOW_NEEDED)
  foreach(library IN LISTS needed KBXClient_ALLOW_NEEDED)
    list(APPEND allow --allow-needed "${library}")
  endforeach()
  set(library_path "")
  foreach(directory IN LISTS path)
    list(APPEND library_path --library-path "${directory}")
  endforeach()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "${KBXClient_CHECK}" --strict ${allow} ${library_path} "$<TARGET_FILE:${name}>"
    COMMENT "kbx-check $<TARGET_FILE_NAME:${name}>"
    VERBATIM)
endfunction()

# Run once the calling directory has been read: the test's library path.
# libKBXClient.so as installed has no RUNPATH: the platform's libraries that
# it needs are found through the library path, and so are the project's own.
function(_kbx_module_test_environment name)
  _kbx_kit_library_path(kit)
  _kbx_project_library_path(${name} path)
  list(APPEND path ${kit})
  list(JOIN path ":" path)
  if(CMAKE_CROSSCOMPILING)
    # qemu-user hands the guest the variables of QEMU_SET_ENV; the host's own
    # loader must not see the target's libraries.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "QEMU_SET_ENV=LD_LIBRARY_PATH=${path}")
  else()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${path}")
  endif()
endfunction()

# The floor's copy of the C++ runtime is the kit's compiler's: a module
# built by another compiler would mix two runtimes' inline code.
function(_kbx_floor_compiler name)
  file(STRINGS "${KBXClient_FLOOR_DIR}/compiler.txt" kit LIMIT_COUNT 1)
  string(REGEX MATCH "^[^ ]+ [0-9]+" kit_major "${kit}")
  string(REGEX MATCH "^[0-9]+" major "${CMAKE_CXX_COMPILER_VERSION}")
  if(NOT kit_major STREQUAL "${CMAKE_CXX_COMPILER_ID} ${major}")
    message(FATAL_ERROR "kbx_add_module(${name}): the kit's runtime floor comes with the C++ "
                        "runtime of ${kit}, and ${CMAKE_CXX_COMPILER} is ${CMAKE_CXX_COMPILER_ID} "
                        "${CMAKE_CXX_COMPILER_VERSION}: build the module with the kit's toolchain "
                        "file (share/kbx/toolchains/powerpc-linux-gnu.cmake) and its compiler")
  endif()
endfunction()

function(kbx_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 KBX "NO_INSTALL" "DESTINATION" "ALLOW_NEEDED;SOURCES")
  if(DEFINED KBX_SOURCES OR "SOURCES" IN_LIST KBX_KEYWORDS_MISSING_VALUES)
    if(KBX_UNPARSED_ARGUMENTS)
      message(FATAL_ERROR "kbx_add_module(${name}): ${KBX_UNPARSED_ARGUMENTS} before SOURCES is "
                          "no option; with SOURCES every source follows it")
    endif()
    set(sources ${KBX_SOURCES})
  else()
    set(sources ${KBX_UNPARSED_ARGUMENTS})
  endif()
  if(NOT sources)
    if(KBX_ALLOW_NEEDED)
      message(FATAL_ERROR "kbx_add_module(${name}) needs sources: after ALLOW_NEEDED they follow "
                          "the keyword SOURCES, as in kbx_add_module(${name} ALLOW_NEEDED "
                          "LIB... SOURCES ${name}.cpp)")
    endif()
    message(FATAL_ERROR "kbx_add_module(${name}) needs sources")
  endif()
  if(NOT KBX_DESTINATION)
    set(KBX_DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  add_library(${name} SHARED ${sources})
  target_link_libraries(${name} PRIVATE KBXClient::KBXClient KBXClient::runtime_compat)
  target_compile_options(${name} PRIVATE -g)
  target_link_options(${name} PRIVATE
    "LINKER:-z,defs" "LINKER:-Bsymbolic" "LINKER:-z,noexecstack" "LINKER:--build-id"
    "LINKER:--version-script=${KBXClient_MODULE_VERSION_SCRIPT}")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(powerpc|ppc)")
    target_link_options(${name} PRIVATE "LINKER:--no-tls-get-addr-optimize")
  endif()
  if(KBXClient_FLOOR_DIR)
    _kbx_floor_compiler(${name})
    target_link_options(${name} PRIVATE "-L${KBXClient_FLOOR_DIR}" "LINKER:--gc-sections"
      "LINKER:--exclude-libs,ALL")
  endif()
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON
    LINK_DEPENDS "${KBXClient_MODULE_VERSION_SCRIPT}"
    INSTALL_RPATH ""
    BUILD_WITH_INSTALL_RPATH ON)

  # The file is built as it ships, without RUNPATH: kbx-check and kbx-host
  # load the kit's libraries before it, as the appliance's framework does.
  # The check is added once the directory has been read (the deferred call's
  # arguments are read when it runs: EVAL fixes the name now).
  set_property(TARGET ${name} PROPERTY KBX_ALLOW_NEEDED "${KBX_ALLOW_NEEDED}")
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _kbx_module_check [[${name}]])")

  if(KBX_NO_INSTALL)
    return()
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION ${KBX_DESTINATION})
  if(IS_ABSOLUTE "${KBX_DESTINATION}")
    set(installed "\$ENV{DESTDIR}${KBX_DESTINATION}/$<TARGET_FILE_NAME:${name}>")
  else()
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KBX_DESTINATION}/$<TARGET_FILE_NAME:${name}>")
  endif()
  # Debug info split off by build ID and the file stripped, as libKBXClient.so.
  install(CODE "
    set(KBX_MODULE \"${installed}\")
    set(KBX_OBJCOPY \"${CMAKE_OBJCOPY}\")
    set(KBX_STRIP \"${CMAKE_STRIP}\")
    set(KBX_READELF \"${CMAKE_READELF}\")
    include(\"${_KBXClient_SPLIT_DEBUG}\")")
endfunction()

find_path(KBXClient_DEVHOST_INCLUDE_DIR kbx/devhost/webapi/dev_webapi.h
  HINTS "${CMAKE_CURRENT_LIST_DIR}/../../../${CMAKE_INSTALL_INCLUDEDIR}"
  DOC "The include directory of the web framework stand-in's header (the testkit component)")

function(kbx_add_module_test name)
  if(NOT ARGN)
    message(FATAL_ERROR "kbx_add_module_test(${name}) needs sources")
  endif()
  if(NOT KBXClient_DEVHOST_INCLUDE_DIR)
    message(FATAL_ERROR "kbx_add_module_test(${name}): <kbx/devhost/webapi/dev_webapi.h> was "
                        "not found beside this KBXClient package: install the kit whole (its "
                        "testkit component, in the libkbxclient-dev package), or set "
                        "KBXClient_DEVHOST_INCLUDE_DIR to the include directory that holds it")
  endif()
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE "${KBXClient_DEVHOST_INCLUDE_DIR}")
  target_link_libraries(${name} PRIVATE KBXClient::KBXClient KBXClient::runtime_compat)
  add_test(NAME ${name} COMMAND ${name})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _kbx_module_test_environment [[${name}]])")
endfunction()
