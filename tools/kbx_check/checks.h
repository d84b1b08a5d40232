// The appliance's rules applied to one module file: each breach a finding
// that names the rule, what breaks it (a symbol, version, library or
// entry) and what to do.
#ifndef KBX_TOOLS_KBX_CHECK_CHECKS_H_
#define KBX_TOOLS_KBX_CHECK_CHECKS_H_

#include <string>
#include <vector>

#include "tools/kbx_check/module_file.h"
#include "tools/kbx_check/rules.h"

namespace kbx_check {

struct Finding {
  std::string rule;  // e.g. "runtime-floor"
  std::string what;  // the offending symbol, version, library or entry, and how
  std::string todo;  // what to do about it
  bool warning = false;
};

struct CheckOptions {
  std::vector<std::string> allowed_needed;  // sonames or shell patterns (--allow-needed)
  std::string own_library_dir;  // where the kit's and platform's libraries lie beside kbx-check
};

// Checks `file` (read from `path`) against `rules`. `own` is the ELF header
// of this program: a file of its machine has its API table read in a child
// process.
std::vector<Finding> CheckModule(const std::string& path, const ModuleFile& file,
                                 const ModuleFile& own, const ApplianceRules& rules,
                                 const CheckOptions& options);

}  // namespace kbx_check

#endif  // KBX_TOOLS_KBX_CHECK_CHECKS_H_
