# Run by the module component's install step: moves the debug info of the
# installed module KBX_MODULE into LIBDIR/debug/.build-id/NN/REST.debug, named
# by the module's build ID, which is where debuggers look for it (gdb: set
# debug-file-directory PREFIX/LIB/debug), then strips the module down to what
# the loader needs and drops the RUNPATH it has in the build tree. KBX_OBJCOPY, KBX_STRIP and KBX_READELF are the build's
# binary tools, those of the target when cross-compiling.
execute_process(COMMAND "${KBX_READELF}" -n "${KBX_MODULE}"
  OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
if(failed OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${KBX_MODULE} has no build ID")
endif()
get_filename_component(libdir "${KBX_MODULE}" DIRECTORY)
set(debug_dir "${libdir}/debug/.build-id/${CMAKE_MATCH_1}")
set(debug_file "${debug_dir}/${CMAKE_MATCH_2}.debug")
file(MAKE_DIRECTORY "${debug_dir}")
message(STATUS "Installing: ${debug_file}")
foreach(step
    "${KBX_OBJCOPY};--only-keep-debug;${KBX_MODULE};${debug_file}"
    "${KBX_STRIP};--strip-unneeded;${KBX_MODULE}")
  execute_process(COMMAND ${step} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "failed: ${step}")
  endif()
endforeach()
file(RPATH_REMOVE FILE "${KBX_MODULE}")
