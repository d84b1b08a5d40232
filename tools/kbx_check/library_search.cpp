/*
 * Walks the graph of needed libraries breadth first and gathers the names they define.
 * NamesDefinedForModule takes sonames from a queue, has FindLibrary turn each into a path, reads
 * that file and queues what it needs in turn. On failure, the names gathered so far stay in the
 * caller's set.
 */
#include "tools/kbx_check/library_search.h"

#include <elf.h>

#include <deque>

namespace kbx_check {

std::string FindLibrary(const std::string& soname, const kbx_reading::ModuleFile& like,
                        const std::vector<std::string>& dirs) {
  // A name with a slash is a path already: it skips the search and the machine test, and the
  // caller's read shows whether it exists.
  if (soname.find('/') != std::string::npos) return soname;
  for (const std::string& dir : dirs) {
    // An empty entry would otherwise search the root directory, as "/" + soname.
    if (dir.empty()) continue;
    const std::string path = dir + "/" + soname;
    kbx_reading::ModuleFile file;
    std::string error;
    if (kbx_reading::ReadModuleFile(path, &file, &error) && file.is_elf &&
        kbx_reading::SameMachine(file, like))
      return path;
  }
  return "";
}

namespace {

bool IsNeeded(const kbx_reading::ModuleFile& module, const std::string& soname) {
  for (const std::string& needed : module.needed) {
    if (needed == soname) return true;
  }
  return false;
}

}  // namespace

bool NamesDefinedForModule(const kbx_reading::ModuleFile& module,
                           const std::vector<std::string>& preloaded,
                           const std::vector<std::string>& dirs, std::set<std::string>* names,
                           std::string* missing) {
  std::deque<std::string> queue(module.needed.begin(), module.needed.end());
  queue.insert(queue.end(), preloaded.begin(), preloaded.end());
  // The preloaded ones may be absent where kbx-check runs.
  const std::set<std::string> optional(preloaded.begin(), preloaded.end());
  std::set<std::string> seen;
  while (!queue.empty()) {
    const std::string soname = queue.front();
    queue.pop_front();
    // Ends cycles: if A needs B and B needs A, the second A is dropped here.
    if (!seen.insert(soname).second) continue;
    const std::string path = FindLibrary(soname, module, dirs);
    kbx_reading::ModuleFile library;
    std::string error;
    if (path.empty() || !kbx_reading::ReadModuleFile(path, &library, &error) || !library.is_elf) {
      // A preloaded library may be absent only if the module does not itself list it as needed.
      if (optional.count(soname) != 0 && !IsNeeded(module, soname)) continue;
      *missing = soname;
      return false;
    }
    for (const kbx_reading::DynamicSymbol& symbol : library.symbols) {
      // Undefined entries are the library's own imports, so they provide nothing.
      if (symbol.defined && symbol.binding != STB_LOCAL && !symbol.name.empty()) {
        names->insert(symbol.name);
      }
    }
    queue.insert(queue.end(), library.needed.begin(), library.needed.end());
  }
  return true;
}

}  // namespace kbx_check
