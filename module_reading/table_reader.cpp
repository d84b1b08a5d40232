#include "module_reading/table_reader.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <exception>

namespace kbx_reading {

namespace {

using GetAPITableFn = const QARO::APIEntry* (*)();

bool IsEnd(const QARO::APIEntry& entry) {
  return entry.api == nullptr && entry.version == 0 && entry.method == nullptr &&
         entry.handler == nullptr;
}

// Returns dlopen's message for `path`, with a hint when the loader could not
// find a library that the module needs: "LIB: cannot open shared object
// file" comes from a NEEDED entry that nothing loaded yet satisfies.
std::string LoadFailure(const std::string& path, const char* reason) {
  std::string message =
      "cannot load module " + path + ": " + (reason != nullptr ? reason : "unknown error");
  if (reason == nullptr) return message;
  const char* tail = std::strstr(reason, ": cannot open shared object file");
  if (tail == nullptr) return message;
  // The missing name is the last ": "-separated piece before the tail.
  const std::string head(reason, static_cast<std::size_t>(tail - reason));
  const std::size_t start = head.rfind(": ");
  const std::string missing = start == std::string::npos ? head : head.substr(start + 2);
  if (missing == path || missing.find('/') != std::string::npos) return message;
  message += " (" + missing + ", which it needs, is neither loaded nor on the loader's path";
  if (missing == "libKBXClient.so") {
    message += ": give libKBXClient.so before the modules that link it";
  } else {
    message +=
        ": load the library that provides it first, or give its directory in LD_LIBRARY_PATH";
  }
  return message + ")";
}

}  // namespace

std::string ModuleFilePath(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

void* ReadModuleTable(const std::string& path, std::vector<QARO::APIEntry>* entries,
                      std::string* error) {
  const std::string name = ModuleFilePath(path);
  // RTLD_NOW: a module with unresolved symbols fails here, not in a call.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = LoadFailure(name, dlerror());
    return nullptr;
  }
  auto fail = [&](const std::string& message) -> void* {
    *error = message;
    dlclose(handle);
    return nullptr;
  };
  void* symbol = dlsym(handle, "GetAPITable");
  if (symbol == nullptr) return fail("module " + name + " has no GetAPITable");
  // dlsym also searches the libraries that the module links: a module that
  // fails to export its own entry point would serve theirs.
  link_map* own = nullptr;
  link_map* holder = nullptr;
  Dl_info info;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 ||
      dladdr1(symbol, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 ||
      holder != own) {
    const char* found =
        holder != nullptr && holder->l_name[0] != '\0' ? holder->l_name : "another file";
    return fail(name + " does not export GetAPITable; the one found belongs to " + found);
  }
  const QARO::APIEntry* table = nullptr;
  try {
    table = reinterpret_cast<GetAPITableFn>(symbol)();
  } catch (const std::exception& e) {
    return fail("module " + name + ": GetAPITable raised an exception: " + e.what());
  } catch (...) {
    return fail("module " + name + ": GetAPITable raised an exception");
  }
  if (table == nullptr) return fail("module " + name + ": GetAPITable gave no table");
  entries->clear();
  // A table that is an exported object (gTable) ends within it: a table
  // without its empty entry is refused there, not read into what follows.
  std::size_t limit = 0;
  ElfW(Sym)* object = nullptr;
  if (dladdr1(table, &info, reinterpret_cast<void**>(&object), RTLD_DL_SYMENT) != 0 &&
      object != nullptr && info.dli_saddr == table && object->st_size > 0) {
    limit = object->st_size / sizeof(QARO::APIEntry);
  }
  for (const QARO::APIEntry* entry = table; !IsEnd(*entry); ++entry) {
    if (limit != 0 && static_cast<std::size_t>(entry - table) + 1 >= limit) {
      return fail("module " + name + ": its API table has no end entry (the empty one) within " +
                  (info.dli_sname != nullptr ? info.dli_sname : "its object") + "'s " +
                  std::to_string(limit) + " entries");
    }
    if (entry->api == nullptr || entry->method == nullptr || entry->handler == nullptr) {
      return fail("module " + name + ": entry " + std::to_string(entry - table) +
                  " of its API table lacks a name, method or handler");
    }
    entries->push_back(*entry);
  }
  if (entries->empty()) return fail("module " + name + ": its API table has no entries");
  return handle;
}

}  // namespace kbx_reading
