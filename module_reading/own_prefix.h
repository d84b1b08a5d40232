// Where the running program lies, for kbx-host and kbx-check, which find
// their tree's libraries, helpers and sample files from their own place so
// that a moved or installed tree finds its own.
//
// Thread-safe: each call reads /proc/self/exe anew. Without /proc, the path
// the program was run by (AT_EXECFN) serves, resolved against the current
// directory: right as long as the program has not changed it.
#ifndef KBX_MODULE_READING_OWN_PREFIX_H_
#define KBX_MODULE_READING_OWN_PREFIX_H_

#include <string>

namespace kbx_reading {

// Returns the path of the running program's file, or "" when neither
// /proc/self/exe nor the path it was run by leads to it.
std::string OwnProgram();

// Returns the directory above the one that holds the running program, with
// a trailing '/': PREFIX/ of an installed PREFIX/bin/PROGRAM, or the build
// tree. Returns "" when the program's path cannot be read.
std::string OwnPrefix();

}  // namespace kbx_reading

#endif  // KBX_MODULE_READING_OWN_PREFIX_H_
