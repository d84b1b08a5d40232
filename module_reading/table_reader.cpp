#include "module_reading/table_reader.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <numeric>

#include "module_reading/escaped_text.h"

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
  if (std::strstr(reason, "cannot allocate memory in static TLS block") != nullptr) {
    return message +
           " (its thread-local variables are of the initial-exec model, which a library loaded "
           "with dlopen cannot have: drop -ftls-model=initial-exec and tls_model(\"initial-exec\") "
           "from its build)";
  }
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

// The loadable segments of every object in the process, as mapped: what a
// pointer of the table may point into.
struct Segment {
  std::uintptr_t start;
  std::uintptr_t end;
  ElfW(Word) flags;  // PF_R, PF_W, PF_X
};

int AddSegments(dl_phdr_info* info, std::size_t, void* data) {
  auto* segments = static_cast<std::vector<Segment>*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || header.p_memsz == 0) continue;
    const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
    segments->push_back({start, start + header.p_memsz, header.p_flags});
  }
  return 0;
}

// The segment with all of `flags` that holds the `size` bytes at `address`,
// or null.
const Segment* Holding(const std::vector<Segment>& segments, const void* address, std::size_t size,
                       ElfW(Word) flags) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (const Segment& segment : segments) {
    if ((segment.flags & flags) == flags && at >= segment.start && at <= segment.end &&
        size <= segment.end - at) {
      return &segment;
    }
  }
  return nullptr;
}

// Whether `name` is a string that ends within a readable segment.
bool ReadableName(const std::vector<Segment>& segments, const char* name) {
  const Segment* segment = Holding(segments, name, 1, PF_R);
  return segment != nullptr &&
         std::memchr(name, '\0', segment->end - reinterpret_cast<std::uintptr_t>(name)) != nullptr;
}

bool Before(const QARO::APIEntry& a, const QARO::APIEntry& b) {
  if (a.version != b.version) return a.version < b.version;
  const int api = std::strcmp(a.api, b.api);
  return api != 0 ? api < 0 : std::strcmp(a.method, b.method) < 0;
}

// A client's or module's name in quotes, as it may stand in a message.
std::string Quoted(const char* name) { return "\"" + EscapedText(name) + "\""; }

}  // namespace

bool SameName(const QARO::APIEntry& a, const QARO::APIEntry& b) {
  return a.version == b.version && std::strcmp(a.api, b.api) == 0 &&
         std::strcmp(a.method, b.method) == 0;
}

std::string DeclaredTwice(const std::vector<QARO::APIEntry>& entries, const std::string& path) {
  // Sorted by name, equal names stand together; of them the pair that a
  // reader of the table meets first is named: the second entry lowest.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&entries](std::size_t a, std::size_t b) {
    return Before(entries[a], entries[b]);
  });
  std::size_t first = 0;
  std::size_t second = entries.size();
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (order[i] < second && SameName(entries[order[i - 1]], entries[order[i]])) {
      // The group's lowest entry is its first in `order` (a stable sort).
      std::size_t lowest = i - 1;
      while (lowest > 0 && SameName(entries[order[lowest - 1]], entries[order[i]])) --lowest;
      first = order[lowest];
      second = order[i];
    }
  }
  if (second == entries.size()) return "";
  const QARO::APIEntry& entry = entries[second];
  return "API " + Quoted(entry.api) + " version " + std::to_string(entry.version) + " method " +
         Quoted(entry.method) + " is declared twice by " + path + " (entries " +
         std::to_string(first) + " and " + std::to_string(second) + ")";
}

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
  std::vector<Segment> segments;
  dl_iterate_phdr(AddSegments, &segments);
  // A table that is an exported object (gTable) ends within it: a table
  // without its empty entry is refused there, not read into what follows.
  std::size_t limit = 0;
  ElfW(Sym)* object = nullptr;
  if (dladdr1(table, &info, reinterpret_cast<void**>(&object), RTLD_DL_SYMENT) != 0 &&
      object != nullptr && info.dli_saddr == table && object->st_size > 0) {
    limit = object->st_size / sizeof(QARO::APIEntry);
  }
  for (const QARO::APIEntry* entry = table;; ++entry) {
    const std::string which = "entry " + std::to_string(entry - table) + " of its API table";
    if (Holding(segments, entry, sizeof *entry, PF_R) == nullptr) {
      return fail("module " + name + ": " + which +
                  " lies outside the readable segments of the process (GetAPITable gave a "
                  "pointer into nothing)");
    }
    if (IsEnd(*entry)) break;
    if (limit != 0 && static_cast<std::size_t>(entry - table) + 1 >= limit) {
      return fail("module " + name + ": its API table has no end entry (the empty one) within " +
                  (info.dli_sname != nullptr ? info.dli_sname : "its object") + "'s " +
                  std::to_string(limit) + " entries");
    }
    if (entry->api == nullptr || entry->method == nullptr || entry->handler == nullptr) {
      return fail("module " + name + ": " + which + " lacks a name, method or handler");
    }
    // Each pointer is followed only where it leads into the mapped segment
    // of its kind: a name into a readable one that it ends in, the handler
    // into an executable one.
    if (!ReadableName(segments, entry->api) || !ReadableName(segments, entry->method)) {
      return fail("module " + name + ": " + which + " has " +
                  (ReadableName(segments, entry->api) ? "a method" : "an API") +
                  " name that is no string of a readable segment (a broken pointer)");
    }
    if (Holding(segments, reinterpret_cast<const void*>(entry->handler), 1, PF_X) == nullptr) {
      return fail("module " + name + ": " + which + " (API " + Quoted(entry->api) + " method " +
                  Quoted(entry->method) +
                  ") has a handler that points into no executable segment (a broken pointer)");
    }
    entries->push_back(*entry);
  }
  if (entries->empty()) {
    return fail("module " + name +
                ": its API table has no entries (it must hold at least one {api, version, "
                "method, handler} before the empty entry that ends it)");
  }
  const std::string twice = DeclaredTwice(*entries, name);
  if (!twice.empty()) return fail(twice);
  return handle;
}

}  // namespace kbx_reading
