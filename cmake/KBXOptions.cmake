# Compiler warnings. The module and the stand-ins get the strict set; tests
# get the common one, since test macros trip the conversion warnings.
set(KBX_COMMON_WARNINGS -Wall -Wextra -Wpedantic)
set(KBX_STRICT_WARNINGS ${KBX_COMMON_WARNINGS}
  -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Wcast-qual
  -Wformat=2 -Wundef -Wmissing-declarations -Wnull-dereference -Wimplicit-fallthrough)
if(KBX_WERROR)
  list(APPEND KBX_COMMON_WARNINGS -Werror)
  list(APPEND KBX_STRICT_WARNINGS -Werror)
endif()

function(kbx_strict_warnings target)
  target_compile_options(${target} PRIVATE ${KBX_STRICT_WARNINGS})
endfunction()

function(kbx_common_warnings target)
  target_compile_options(${target} PRIVATE ${KBX_COMMON_WARNINGS})
endfunction()

# Sanitizer builds (the tsan and fuzz presets) pass -fsanitize= in
# CMAKE_CXX_FLAGS. Their instrumentation adds code of its own that some checks
# of the built files must allow for.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(KBX_SANITIZED ON)
else()
  set(KBX_SANITIZED OFF)
endif()

# Shared objects are linked with no undefined symbols (-z defs). Clang leaves
# the sanitizer runtime out of shared objects, to be brought by the executable
# that loads them, so its sanitizer builds link them without the check.
if(KBX_SANITIZED AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(KBX_LINK_NO_UNDEFINED "")
else()
  set(KBX_LINK_NO_UNDEFINED "LINKER:-z,defs")
endif()
