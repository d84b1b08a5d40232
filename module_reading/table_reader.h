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
// handler. The caller closes the handle.
void* ReadModuleTable(const std::string& path, std::vector<QARO::APIEntry>* entries,
                      std::string* error);

}  // namespace kbx_reading

#endif  // KBX_MODULE_READING_TABLE_READER_H_
