// The appliance's rules applied to one module file: each breach a finding
// that names the rule, what breaks it (a symbol, version, library or
// entry) and what to do.
#ifndef KBX_TOOLS_KBX_CHECK_CHECKS_H_
#define KBX_TOOLS_KBX_CHECK_CHECKS_H_

#include <string>
#include <vector>

#include "module_reading/module_file.h"
#include "tools/kbx_check/rules.h"

namespace kbx_check {

struct Finding {
  std::string rule;  // e.g. "runtime-floor"
  std::string what;  // the offending symbol, version, library or entry, and how
  std::string todo;  // what to do about it
  bool warning = false;
  // The check itself could not be made (an emulator that cannot start, a
  // child that cannot be started): exit status 2, as for an unread file.
  bool not_checked = false;
  // A warning that a rule was skipped (its libraries not found, no
  // emulator): exit status 1 under --strict.
  bool skipped = false;
};

struct CheckOptions {
  std::vector<std::string> allowed_needed;  // sonames or shell patterns (--allow-needed)
  std::vector<std::string> library_paths;   // --library-path: the build tree's libraries
  std::string own_library_dir;  // where the kit's and platform's libraries lie beside kbx-check
  // Where kbx-host's stand-ins of the platform's libraries lie in an
  // installed tree (own_library_dir/kbx-host); empty when there is none.
  std::string own_platform_dir;
  std::string own_program;     // this program, run again as the table-reading child
  std::string own_reader_dir;  // where the target's table reader lies
  // Where the runtimes of this machine lie (the directories of the C and
  // C++ runtimes that kbx-check itself was loaded with).
  std::vector<std::string> own_runtime_dirs;
  // The appliance's: the emulator (empty: none found), the root of its
  // runtime (qemu's -L) and the directories of its libraries.
  std::string emulator;
  std::string target_root;
  std::vector<std::string> target_library_dirs;
  std::string environment_library_path;  // LD_LIBRARY_PATH as kbx-check was given it
  int table_seconds = 10;                // how long loading a module and reading its table may take
};

// Checks `file` (read from `path`) against `rules`. `own` is the ELF header
// of this program, to tell a file of its machine. When the rules hold, the
// file's API table is read in a child process: itself for a file of this
// machine, the target's table reader under the emulator for one of the
// appliance.
std::vector<Finding> CheckModule(const std::string& path, const kbx_reading::ModuleFile& file,
                                 const kbx_reading::ModuleFile& own, const ApplianceRules& rules,
                                 const CheckOptions& options);

}  // namespace kbx_check

#endif  // KBX_TOOLS_KBX_CHECK_CHECKS_H_
