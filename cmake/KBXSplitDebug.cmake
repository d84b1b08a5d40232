# Run by the install step of a module: moves the debug info of the module
# KBX_MODULE into DEBUG/.build-id/NN/REST.debug, named by the module's build
# ID, which is where debuggers look for it (gdb: set debug-file-directory
# DEBUG), then strips the module down to what the loader needs and drops the
# RUNPATH it has in the build tree. DEBUG is KBX_DEBUG_DIR when given, else
# LIBDIR/debug beside the module. KBX_SPLIT_PART "debug" writes the debug
# file alone, "strip" strips alone (a package of each); unset, it does both.
# KBX_OBJCOPY, KBX_STRIP and KBX_READELF are the build's binary tools, those
# of the target when cross-compiling. KBX_STRIP_MODULE OFF keeps the debug
# info in the module (the strip part drops the RUNPATH alone), for a packager
# that strips and splits it itself (debhelper's dh_strip).
get_filename_component(libdir "${KBX_MODULE}" DIRECTORY)
if(NOT KBX_SPLIT_PART STREQUAL "strip")
  execute_process(COMMAND "${KBX_READELF}" -n "${KBX_MODULE}"
    OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
  if(failed OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${KBX_MODULE} has no build ID")
  endif()
  # (The install scripts share one scope: the caller's KBX_DEBUG_DIR is
  # left as it is, so the next module's default is its own.)
  set(debug_root "${KBX_DEBUG_DIR}")
  if(NOT debug_root)
    set(debug_root "${libdir}/debug")
  endif()
  set(debug_dir "${debug_root}/.build-id/${CMAKE_MATCH_1}")
  set(debug_file "${debug_dir}/${CMAKE_MATCH_2}.debug")
  file(MAKE_DIRECTORY "${debug_dir}")
  message(STATUS "Installing: ${debug_file}")
  execute_process(COMMAND "${KBX_OBJCOPY}" --only-keep-debug "${KBX_MODULE}" "${debug_file}"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "failed: ${KBX_OBJCOPY} --only-keep-debug ${KBX_MODULE}")
  endif()
  # Debian's debug files are not executable (lintian: executable-not-elf-or-script).
  file(CHMOD "${debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
if(NOT KBX_SPLIT_PART STREQUAL "debug")
  if(NOT DEFINED KBX_STRIP_MODULE OR KBX_STRIP_MODULE)
    # The compilers' .comment goes too, as Debian's dh_strip removes it.
    execute_process(COMMAND "${KBX_STRIP}" --strip-unneeded --remove-section=.comment "${KBX_MODULE}"
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "failed: ${KBX_STRIP} --strip-unneeded --remove-section=.comment ${KBX_MODULE}")
    endif()
  endif()
  file(RPATH_REMOVE FILE "${KBX_MODULE}")
endif()
