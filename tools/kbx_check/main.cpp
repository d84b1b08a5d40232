// kbx-check FILE...: holds module files of the web API service, for the
// development machine or the appliance, against the appliance's rules
// (tools/kbx_check/checks.h, sdk/appliance_rules.txt), before they ship.
//
// One line per breach on stdout: "FILE: RULE: WHAT; TODO", warnings as
// "FILE: warning: RULE: WHAT; TODO". Exit status: 0 every file keeps every
// rule (warnings allowed), 1 a file breaks one, 2 a usage error or a file
// that cannot be read.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/kbx_check/checks.h"
#include "tools/kbx_check/module_file.h"
#include "tools/kbx_check/rules.h"

namespace {

constexpr int kExitKept = 0;
constexpr int kExitBroken = 1;
constexpr int kExitUnreadable = 2;

constexpr char kUsage[] =
    "usage: kbx-check [--allow-needed LIB]... FILE...\n"
    "       kbx-check --help | --version | --rules\n"
    "\n"
    "Checks each module FILE (for this machine or the appliance's 32-bit\n"
    "big-endian PowerPC) against the appliance's rules; one line per breach.\n"
    "  --allow-needed LIB  accept LIB (a soname or a shell pattern) as a needed\n"
    "                      library that ships with the module\n"
    "  --rules             print the appliance's rules that are built in\n"
    "Exit status: 0 every file keeps the rules, 1 one breaks them, 2 a usage\n"
    "error or a file that cannot be read.\n";

// The directory of this tree's libraries: PREFIX/LIBDIR when installed,
// PREFIX/lib in the build tree, where the kit's and the platform's lie.
std::string OwnLibraryDir() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "";
  std::string prefix(self, static_cast<std::size_t>(length));
  prefix.erase(prefix.rfind('/'));
  prefix.erase(prefix.rfind('/') + 1);
  const std::string installed = prefix + KBX_CHECK_LIBDIR;
  return access(installed.c_str(), R_OK) == 0 ? installed : prefix + "lib";
}

}  // namespace

int main(int argc, char** argv) {
  kbx_check::CheckOptions options;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitKept;
    }
    if (arg == "--version") {
      std::puts("kbx-check " KBX_VERSION);
      return kExitKept;
    }
    if (arg == "--rules") {
      std::fputs(kbx_check::kApplianceRulesText, stdout);
      return kExitKept;
    }
    if (arg == "--allow-needed" || arg.rfind("--allow-needed=", 0) == 0) {
      if (arg.size() > 14) {
        options.allowed_needed.push_back(arg.substr(15));
      } else if (i + 1 < argc) {
        options.allowed_needed.push_back(argv[++i]);
      } else {
        std::fprintf(stderr, "kbx-check: --allow-needed needs a library (see kbx-check --help)\n");
        return kExitUnreadable;
      }
      continue;
    }
    if (arg == "--") {
      files.insert(files.end(), argv + i + 1, argv + argc);
      break;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "kbx-check: unknown option %s (see kbx-check --help)\n", arg.c_str());
      return kExitUnreadable;
    }
    files.push_back(arg);
  }
  if (files.empty()) {
    std::fprintf(stderr, "kbx-check: no file given (see kbx-check --help)\n");
    return kExitUnreadable;
  }

  kbx_check::ApplianceRules rules;
  std::string error;
  if (!kbx_check::ParseRules(kbx_check::kApplianceRulesText, &rules, &error)) {
    std::fprintf(stderr, "kbx-check: %s\n", error.c_str());
    return kExitUnreadable;
  }
  kbx_check::ModuleFile own;
  if (!kbx_check::ReadOwnHeader(&own)) {
    std::fprintf(stderr, "kbx-check: cannot read its own ELF header\n");
    return kExitUnreadable;
  }
  options.own_library_dir = OwnLibraryDir();

  int status = kExitKept;
  for (const std::string& path : files) {
    kbx_check::ModuleFile file;
    if (!kbx_check::ReadModuleFile(path, &file, &error)) {
      std::printf("%s: cannot be read: %s\n", path.c_str(), error.c_str());
      status = kExitUnreadable;
      continue;
    }
    for (const kbx_check::Finding& finding :
         kbx_check::CheckModule(path, file, own, rules, options)) {
      std::printf("%s: %s%s: %s; %s\n", path.c_str(), finding.warning ? "warning: " : "",
                  finding.rule.c_str(), finding.what.c_str(), finding.todo.c_str());
      if (!finding.warning && status == kExitKept) status = kExitBroken;
    }
  }
  std::fflush(stdout);
  return status;
}
