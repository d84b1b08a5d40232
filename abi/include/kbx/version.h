// The version of the installed libKBXClient toolkit, the same as that of its
// CMake package (find_package(KBXClient)) and of its pkg-config file. Made
// when the library is configured.
#ifndef KBX_VERSION_H_
#define KBX_VERSION_H_

#define KBX_VERSION_MAJOR 1
#define KBX_VERSION_MINOR 0
#define KBX_VERSION_PATCH 0
#define KBX_VERSION_STRING "1.0.0"

#endif  // KBX_VERSION_H_
