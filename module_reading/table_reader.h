// A module's API table read as the appliance's framework reads it: the file
// opened with dlopen (RTLD_NOW | RTLD_LOCAL), its own GetAPITable called, the
// entries taken up to the empty one. Shared by kbx-host and kbx-check.
//
// Not thread-safe: dlerror is the process's.
#ifndef KBX_MODULE_READING_TABLE_READER_H_
#define KBX_MODULE_READING_TABLE_READER_H_

#include <string>
#include <vector>

#include "host/qaro_webapi.h"

namespace kbx_reading {

// Returns `path` as dlopen should see it: a name without '/' is the file of
// the current directory, not one of the loader's search path.
std::string ModuleFilePath(const std::string& path);

// Loads the module at `path` (as given to ModuleFilePath) and reads its
// table into `entries`, without the empty entry that ends it. Returns the
// dlopen handle, or null with a one-line message in `error` when the file
// cannot be loaded (naming a library it needs that is neither loaded nor
// found), defines no GetAPITable of its own (one found only in a library that
// it links does not count), its GetAPITable raises an exception or gives no
// table, the table has no entries, or an entry has a null name, method or
// handler, a pointer of the table (an entry, a name, a handler) leads into
// no mapped segment of its kind (readable for the table and its names,
// executable for a handler), or two entries declare the same API, version
// and method (DeclaredTwice's message). The caller closes the handle.
// Whether two entries declare the same API name, version and method.
bool SameName(const QARO::APIEntry& a, const QARO::APIEntry& b);

// Returns "" when no two of `entries` (read from the module at `path`)
// declare the same API, version and method, else the message that names the
// first such pair. O(n log n) in the entries.
std::string DeclaredTwice(const std::vector<QARO::APIEntry>& entries, const std::string& path);

void* ReadModuleTable(const std::string& path, std::vector<QARO::APIEntry>* entries,
                      std::string* error);

}  // namespace kbx_reading

#endif  // KBX_MODULE_READING_TABLE_READER_H_
