// The libraries that a module needs, found as the loader would find them
// (in the directories kbx-check knows for the module's machine, a file of
// another machine passed over), and the names they define.
#ifndef KBX_TOOLS_KBX_CHECK_LIBRARY_SEARCH_H_
#define KBX_TOOLS_KBX_CHECK_LIBRARY_SEARCH_H_

#include <set>
#include <string>
#include <vector>

#include "module_reading/module_file.h"

namespace kbx_check {

// Returns the path of `soname` in the first of `dirs` that holds a readable
// file of the machine of `like`, or "" when none does.
std::string FindLibrary(const std::string& soname, const kbx_reading::ModuleFile& like,
                        const std::vector<std::string>& dirs);

// Collects into `names` the dynamic symbols that are defined by the
// libraries `module` needs, by the ones those need in turn, and by
// `preloaded` (sonames loaded into every module's process). Returns false
// with the soname in `missing` when one of them cannot be found or read:
// then what the module can call is not known.
bool NamesDefinedForModule(const kbx_reading::ModuleFile& module,
                           const std::vector<std::string>& preloaded,
                           const std::vector<std::string>& dirs, std::set<std::string>* names,
                           std::string* missing);

}  // namespace kbx_check

#endif  // KBX_TOOLS_KBX_CHECK_LIBRARY_SEARCH_H_
