# CMake toolchain file of the SDK archive: a cross build of a module for the
# appliance (32-bit big-endian PowerPC) against this SDK, wherever it lies.
#
#   cmake -S MODULE -B BUILD -G Ninja -DCMAKE_TOOLCHAIN_FILE=SDK/toolchain.cmake
#
# The SDK's prefix (find_package(KBXClient), kbxclient.pc, kbx-check) is a
# find root, as for every installed copy of the toolchain file; platform/ stands for the appliance's libraries (its target
# build of JsonCpp and the platform's stand-ins) as the target deps prefix.
# Pass KBX_TARGET_DEPS_PREFIX, or the vendor's KBX_SYSROOT and
# KBX_CROSS_PREFIX, to build against the appliance's own instead; the rest
# is share/kbx/toolchains/powerpc-linux-gnu.cmake, whose settings all apply.
get_filename_component(_kbx_sdk "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
if(NOT KBX_TARGET_DEPS_PREFIX AND NOT DEFINED ENV{KBX_TARGET_DEPS_PREFIX}
   AND NOT KBX_SYSROOT AND NOT DEFINED ENV{KBX_SYSROOT})
  set(KBX_TARGET_DEPS_PREFIX "${_kbx_sdk}/platform" CACHE PATH
      "Prefix with the appliance's libraries for the target (default: the SDK's platform/)")
endif()
include("${_kbx_sdk}/share/kbx/toolchains/powerpc-linux-gnu.cmake")
unset(_kbx_sdk)
