# The ABI of libKBXClient.so, as the modules built against it see it: its
# exported functions and variables with their version nodes, and the types
# of the SDK's headers that they use (sizes, layouts, virtual tables, enums).
# abi/libKBXClient.<processor>.abi is its description for each kind of
# machine, made by libabigail's abidw from a release build's debug info with
# the installed SDK headers as the public ones; abi/include/ holds those
# headers as they were installed, so that what no signature carries (inline
# bodies, noexcept, constants, enums that no function takes) is reviewed
# too. The suite compares the built file with the description and the
# headers it installs with abi/include/ (tests/check_abi.sh, label `abi`).
#
# The target `abi_baseline` rewrites this machine's description and the
# headers from this build tree; tools/abi-baseline.sh runs it in the release
# trees of the development machine and of the appliance (presets release
# and ppc). The file's debug info names no path of the checkout
# (CMakeLists.txt), and the description leaves out source locations (the
# headers beside it show them) and numbers its types by a hash of each, so
# that an unchanged tree writes the same files from any checkout, and a
# change rewrites only what it changed.
set(KBX_ABI_BASELINE ${PROJECT_SOURCE_DIR}/abi/libKBXClient.${CMAKE_SYSTEM_PROCESSOR}.abi)
set(KBX_ABI_BASELINE_HEADERS ${PROJECT_SOURCE_DIR}/abi/include)
find_program(KBX_ABIDW abidw)
find_program(KBX_ABIDIFF abidiff)
if(KBX_ABIDW)
  set(KBX_ABI_HEADERS ${PROJECT_BINARY_DIR}/abi_headers)
  add_custom_target(abi_baseline
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${KBX_ABI_HEADERS}
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --component sdk
            --prefix ${KBX_ABI_HEADERS}
    COMMAND ${KBX_ABIDW} --headers-dir ${KBX_ABI_HEADERS}/${CMAKE_INSTALL_INCLUDEDIR}
            --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash
            --out-file ${KBX_ABI_BASELINE} $<TARGET_FILE:KBXClient>
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${KBX_ABI_BASELINE_HEADERS}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${KBX_ABI_HEADERS}/${CMAKE_INSTALL_INCLUDEDIR}
            ${KBX_ABI_BASELINE_HEADERS}
    COMMENT "Writing ${KBX_ABI_BASELINE} and ${KBX_ABI_BASELINE_HEADERS}"
    VERBATIM)
  add_dependencies(abi_baseline KBXClient)
endif()
