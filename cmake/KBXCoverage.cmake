# Line and branch coverage of the module's own code (client_api/ and
# toolkit/), for people to read: KBX_COVERAGE builds everything with gcov's
# counters, and the target `coverage` turns what the last test run counted
# into an HTML report with Debian's gcovr, under <build>/coverage/index.html.
# The report sets no threshold and fails nothing.
#
#   cmake --preset coverage && cmake --build --preset coverage
#   ctest --preset coverage && cmake --build --preset coverage --target coverage
#
# Counters add up over test runs; tools/test.sh coverage deletes them before
# each run, and so does the target `coverage_reset`.
option(KBX_COVERAGE "Build with gcov counters and add the coverage report target" OFF)
if(NOT KBX_COVERAGE)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "KBX_COVERAGE needs g++ (gcov); the compiler is ${CMAKE_CXX_COMPILER_ID}")
endif()

# Counters with the optimiser off, so that each branch of the source is one
# branch of the code; updated atomically, since tests call the module from
# many threads at once and lost updates would give wrong (even negative)
# counts.
add_compile_options(--coverage -O0 -fprofile-update=atomic)
add_link_options(--coverage)

# gcov must come with the compiler that built the counters.
string(REGEX MATCH "^[0-9]+" _kbx_gcc_major "${CMAKE_CXX_COMPILER_VERSION}")
find_program(KBX_GCOV NAMES gcov-${_kbx_gcc_major} gcov REQUIRED)
find_program(KBX_GCOVR NAMES gcovr REQUIRED)
unset(_kbx_gcc_major)

set(_kbx_report_dir ${PROJECT_BINARY_DIR}/coverage)
# Branches that only the compiler made are left out: the unwinding edges of
# calls that may throw (the module throws nothing of its own, and those edges
# are no branches of its source) and branches on lines without code.
add_custom_target(coverage
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_kbx_report_dir}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_kbx_report_dir}
  COMMAND ${KBX_GCOVR} --root ${PROJECT_SOURCE_DIR} --object-directory ${PROJECT_BINARY_DIR}
          --gcov-executable ${KBX_GCOV}
          --filter ${PROJECT_SOURCE_DIR}/client_api/ --filter ${PROJECT_SOURCE_DIR}/toolkit/
          --exclude-throw-branches --exclude-unreachable-branches
          --html-details ${_kbx_report_dir}/index.html --print-summary
  COMMAND ${CMAKE_COMMAND} -E echo "coverage report: ${_kbx_report_dir}/index.html"
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Coverage of client_api/ and toolkit/"
  VERBATIM)
add_custom_target(coverage_reset
  COMMAND find ${PROJECT_BINARY_DIR} -name *.gcda -delete
  VERBATIM)
unset(_kbx_report_dir)
