# kbx_next_version_node(MAP_TEXT LAST NEXT): sets LAST to the name of the
# last version node of a version script (the one that no other inherits,
# written last in client_api/libKBXClient.map) and NEXT to the node of the
# release after it: KBXCLIENT_1.0 -> KBXCLIENT_1.1, KBXCLIENT_1.9 ->
# KBXCLIENT_1.10.
#
# As a script, it writes the next node from next_node.map.in:
#   cmake -DMAP=libKBXClient.map -DTEMPLATE=next_node.map.in -DOUTPUT=FILE -P next_node.cmake
function(kbx_next_version_node text last next)
  # Comments may show nodes as examples: only code counts.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" code "${text}")
  string(REGEX MATCHALL "(^|[\n}; \t])[A-Za-z_][A-Za-z0-9_]*_[0-9]+\\.[0-9]+[ \t\n]*{" nodes "${code}")
  if(NOT nodes)
    message(FATAL_ERROR "no version node NAME_MAJOR.MINOR in the version script")
  endif()
  list(GET nodes -1 node)
  string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*_)([0-9]+)\\.([0-9]+)" node "${node}")
  math(EXPR minor "${CMAKE_MATCH_3} + 1")
  set(${last} "${node}" PARENT_SCOPE)
  set(${next} "${CMAKE_MATCH_1}${CMAKE_MATCH_2}.${minor}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED MAP)
  file(READ "${MAP}" map_text)
  kbx_next_version_node("${map_text}" KBX_LAST_NODE KBX_NEXT_NODE)
  configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
endif()
