# The ABI of libKBXClient.so, as the modules built against it see it: its
# exported functions and variables with their version nodes, and the types
# of the SDK's headers that they use (sizes, layouts, virtual tables, enums).
# abi/libKBXClient.<processor>.abi is its description for each kind of
# machine, made by libabigail's abidw from a release build's debug info with
# the installed SDK headers as the public ones; the suite compares the built
# file with it (tests/check_abi.sh, label `abi`).
#
# The target `abi_baseline` rewrites this machine's description from this
# build tree; tools/abi-baseline.sh runs it in the release trees of the
# development machine and of the appliance (presets release and ppc).
set(KBX_ABI_BASELINE ${PROJECT_SOURCE_DIR}/abi/libKBXClient.${CMAKE_SYSTEM_PROCESSOR}.abi)
find_program(KBX_ABIDW abidw)
find_program(KBX_ABIDIFF abidiff)
if(KBX_ABIDW)
  # Paths of this machine (the build tree, the compilation directory) are
  # left out and locations are file names, so that any checkout writes the
  # same file.
  set(KBX_ABI_HEADERS ${PROJECT_BINARY_DIR}/abi_headers)
  add_custom_target(abi_baseline
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${KBX_ABI_HEADERS}
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --component sdk
            --prefix ${KBX_ABI_HEADERS}
    COMMAND ${KBX_ABIDW} --headers-dir ${KBX_ABI_HEADERS}/${CMAKE_INSTALL_INCLUDEDIR}
            --no-corpus-path --no-comp-dir-path --short-locs
            --out-file ${KBX_ABI_BASELINE} $<TARGET_FILE:KBXClient>
    COMMENT "Writing ${KBX_ABI_BASELINE}"
    VERBATIM)
  add_dependencies(abi_baseline KBXClient)
endif()
