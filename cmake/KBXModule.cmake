# The kit's two functions for module authors, brought by
# find_package(KBXClient):
#
#   kbx_add_module(NAME [NO_INSTALL] [DESTINATION DIR] [ALLOW_NEEDED LIB...] SOURCES...)
#     A web API module, libNAME.so, built right for the appliance:
#     - it links KBXClient::KBXClient (the toolkit, JsonCpp, the platform's
#       web framework) with no undefined symbol (-z defs);
#     - hidden visibility, inline functions hidden too, and a version script
#       that exports GetAPITable and gTable alone (kbx_module.map);
#     - its own names bound inside it (-Bsymbolic), so that another module's
#       gTable or GetAPITable loaded first cannot take them over;
#     - KBXClient::runtime_compat, so that it needs no newer C++ runtime than
#       the appliance's in any build type;
#     - no executable stack, a build ID, debug info in every build type;
#     - kbx-check run on the linked file: a breach fails the build with the
#       checker's lines. ALLOW_NEEDED (and the cache variable
#       KBXClient_ALLOW_NEEDED) names libraries that ship with the module,
#       for kbx-check --allow-needed;
#     - installed (unless NO_INSTALL) into DESTINATION (default
#       CMAKE_INSTALL_LIBDIR) without RUNPATH, stripped, its debug info
#       split off into DESTINATION/debug/.build-id/NN/REST.debug.
#
#   kbx_add_module_test(NAME SOURCES...)
#     A test program of a module's handlers in-process: built against the
#     development stand-in of the web framework's request and response
#     (<kbx/devhost/webapi/dev_webapi.h>, the devhost component) and
#     registered with CTest. In a cross build CTest runs it under
#     CMAKE_CROSSCOMPILING_EMULATOR (qemu-user), with the directories of
#     libKBXClient.so, the platform's libraries and JsonCpp as the guest's
#     library path.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(KBXClient_MODULE_VERSION_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/kbx_module.map")
set(_KBXClient_SPLIT_DEBUG "${CMAKE_CURRENT_LIST_DIR}/KBXSplitDebug.cmake")
set(KBXClient_ALLOW_NEEDED "" CACHE STRING
  "Libraries (sonames or shell patterns) that ship with the modules, accepted by kbx-check")

function(kbx_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 KBX "NO_INSTALL" "DESTINATION" "ALLOW_NEEDED")
  if(NOT KBX_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kbx_add_module(${name}) needs sources")
  endif()
  if(NOT KBX_DESTINATION)
    set(KBX_DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  add_library(${name} SHARED ${KBX_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE KBXClient::KBXClient KBXClient::runtime_compat)
  target_compile_options(${name} PRIVATE -g)
  target_link_options(${name} PRIVATE
    "LINKER:-z,defs" "LINKER:-Bsymbolic" "LINKER:-z,noexecstack" "LINKER:--build-id"
    "LINKER:--version-script=${KBXClient_MODULE_VERSION_SCRIPT}")
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON
    LINK_DEPENDS "${KBXClient_MODULE_VERSION_SCRIPT}"
    INSTALL_RPATH ""
    BUILD_WITH_INSTALL_RPATH ON)

  set(allow "")
  foreach(library IN LISTS KBX_ALLOW_NEEDED KBXClient_ALLOW_NEEDED)
    list(APPEND allow --allow-needed "${library}")
  endforeach()
  # The file is built as it ships, without RUNPATH: kbx-check and kbx-host
  # load the kit's libraries before it, as the appliance's framework does.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "${KBXClient_CHECK}" ${allow} "$<TARGET_FILE:${name}>"
    COMMENT "kbx-check $<TARGET_FILE_NAME:${name}>"
    VERBATIM)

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
  DOC "The include directory of the web framework stand-in (the devhost component)")

function(kbx_add_module_test name)
  if(NOT ARGN)
    message(FATAL_ERROR "kbx_add_module_test(${name}) needs sources")
  endif()
  if(NOT KBXClient_DEVHOST_INCLUDE_DIR)
    message(FATAL_ERROR "kbx_add_module_test(${name}): <kbx/devhost/webapi/dev_webapi.h> was "
                        "not found: install libKBXClient's devhost component, and for a target "
                        "build put its prefix into CMAKE_FIND_ROOT_PATH")
  endif()
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE "${KBXClient_DEVHOST_INCLUDE_DIR}")
  target_link_libraries(${name} PRIVATE KBXClient::KBXClient KBXClient::runtime_compat)
  add_test(NAME ${name} COMMAND ${name})
  # libKBXClient.so as installed has no RUNPATH: the platform's libraries
  # that it needs are found through the library path.
  set(path "$<TARGET_FILE_DIR:KBXClient::KBXClient>:$<TARGET_FILE_DIR:KBXClient::webapi>")
  if(TARGET jsoncpp_lib)
    string(APPEND path ":$<TARGET_FILE_DIR:jsoncpp_lib>")
  endif()
  if(CMAKE_CROSSCOMPILING)
    # qemu-user hands the guest the variables of QEMU_SET_ENV; the host's own
    # loader must not see the target's libraries.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "QEMU_SET_ENV=LD_LIBRARY_PATH=${path}")
  else()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${path}")
  endif()
endfunction()
