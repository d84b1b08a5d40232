# JsonCpp, as Debian's libjsoncpp-dev (or a build of the same sources for the
# target) installs it: through its CMake package, else through pkg-config.
find_package(jsoncpp CONFIG QUIET)
if(TARGET jsoncpp_lib)
  add_library(kbx::jsoncpp ALIAS jsoncpp_lib)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
  add_library(kbx::jsoncpp ALIAS PkgConfig::JSONCPP)
endif()
