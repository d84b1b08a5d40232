// kbx-check FILE...: holds module files of the web API service, for the
// development machine or the appliance, against the appliance's rules
// (tools/kbx_check/checks.h, sdk/appliance_rules.txt), before they ship.
//
// One line per breach on stdout: "FILE: RULE: WHAT; TODO", warnings as
// "FILE: warning: RULE: WHAT; TODO". Exit status: 0 every file keeps every
// rule (warnings allowed), 1 a file breaks one, 2 a usage error or a file
// that cannot be read.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "module_reading/escaped_text.h"
#include "module_reading/module_file.h"
#include "module_reading/own_prefix.h"
#include "tools/kbx_check/checks.h"
#include "tools/kbx_check/rules.h"
#include "tools/kbx_check/table_child.h"

namespace {

constexpr int kExitKept = 0;
constexpr int kExitBroken = 1;
constexpr int kExitUnreadable = 2;

constexpr char kUsage[] =
    "usage: kbx-check [--allow-needed LIB]... [--library-path DIR]...\n"
    "                 [--time-limit SECONDS] [--strict] [--prefix DIR] FILE...\n"
    "       kbx-check --help | --version | --rules\n"
    "\n"
    "Checks each module FILE (for this machine or the appliance's 32-bit\n"
    "big-endian PowerPC) against the appliance's rules; one line per breach.\n"
    "  --allow-needed LIB    accept LIB (a soname or a shell pattern) as a needed\n"
    "                        library that ships with the module\n"
    "  --library-path DIR    look for the libraries that FILE needs in DIR too\n"
    "                        (the build tree's own), when its names are resolved\n"
    "                        and when its table is read\n"
    "  --time-limit SECONDS  how long loading FILE and reading its table may take\n"
    "                        (default 10)\n"
    "  --strict              a rule that could not be run (its libraries not\n"
    "                        found, no emulator) counts as broken: exit 1\n"
    "  --prefix DIR          the directory that kbx-check is installed in (DIR/bin/\n"
    "                        kbx-check), where /proc does not tell it\n"
    "  --rules               print the appliance's rules that are built in\n"
    "Exit status: 0 every file keeps the rules, 1 one breaks them, 2 a usage\n"
    "error, a file that cannot be read or a check that could not be made.\n";

// The directory of this tree's libraries: PREFIX/LIBDIR when installed,
// PREFIX/lib in the build tree, where the kit's and the platform's lie.
// `prefix` is kbx_reading::OwnPrefix() ("" when unknown).
std::string OwnLibraryDir(const std::string& prefix) {
  if (prefix.empty()) return "";
  const std::string installed = prefix + KBX_CHECK_LIBDIR;
  return access(installed.c_str(), R_OK) == 0 ? installed : prefix + "lib";
}

// Where the appliance's table reader lies: PREFIX/LIBDIR/kbx of the target's
// SDK that this kbx-check came with; for a kbx-check of the PC beside a
// target's SDK installed in the same prefix, PREFIX/lib/kbx or, with
// Debian's layout, PREFIX/lib/powerpc-linux-gnu/kbx, or that of Debian's
// cross packages, PREFIX/powerpc-linux-gnu/lib/kbx. The first when none
// holds it, for the line that says so.
std::string OwnReaderDir(const std::string& prefix) {
  if (prefix.empty()) return "";
  const std::string dirs[] = {prefix + KBX_CHECK_READER_DIR, prefix + "lib/kbx",
                              prefix + "lib/powerpc-linux-gnu/kbx",
                              prefix + "powerpc-linux-gnu/lib/kbx"};
  for (const std::string& dir : dirs) {
    if (access((dir + "/" + kbx_check::kTargetTableReader).c_str(), X_OK) == 0) return dir;
  }
  return dirs[0];
}

std::string OwnProgram(const std::string& prefix) {
  const std::string program = kbx_reading::OwnProgram();
  if (!program.empty()) return program;
  return prefix.empty() ? "/proc/self/exe" : prefix + "bin/kbx-check";
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// The directories of the C and C++ runtimes that this process was loaded
// with, in both their /lib and /usr/lib spellings: the PC's own runtimes.
std::vector<std::string> OwnRuntimeDirs() {
  std::vector<std::string> dirs;
  for (const char* name : {"fopen", "_ZSt9terminatev"}) {
    Dl_info info;
    void* address = dlsym(RTLD_DEFAULT, name);
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) continue;
    const std::string dir = DirectoryOf(info.dli_fname);
    dirs.push_back(dir);
    dirs.push_back(dir.rfind("/usr/", 0) == 0 ? dir.substr(4) : "/usr" + dir);
  }
  return dirs;
}

bool IsDirectory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The emulator that runs programs of the appliance: the one the build found,
// else qemu-ppc on PATH.
std::string FindEmulator() {
  const std::string built_in = KBX_CHECK_EMULATOR;
  if (!built_in.empty() && access(built_in.c_str(), X_OK) == 0) return built_in;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : kbx_check::SplitPath(path != nullptr ? path : "/usr/bin:/bin")) {
    for (const char* name : {"qemu-ppc", "qemu-ppc-static"}) {
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

void SetTargetPlaces(const std::string& prefix, kbx_check::CheckOptions* options) {
  options->emulator = FindEmulator();
  options->target_root = KBX_CHECK_TARGET_ROOT;
  if (options->target_root.empty() && IsDirectory("/usr/powerpc-linux-gnu")) {
    options->target_root = "/usr/powerpc-linux-gnu";
  }
  options->target_library_dirs = kbx_check::SplitPath(KBX_CHECK_TARGET_LIBRARY_DIRS);
  // Debian's multiarch directory of the target below kbx-check's prefix,
  // where the target's -dev package puts libKBXClient.so and where the
  // platform's libraries may lie.
  if (!prefix.empty()) options->target_library_dirs.push_back(prefix + "lib/powerpc-linux-gnu");
  if (!options->target_root.empty()) {
    // kbx-platform/lib: the target's JsonCpp and stand-ins of the platform's
    // libraries of the cross package that brings them for module tests.
    for (const char* dir : {"/lib", "/usr/lib", "/kbx-platform/lib"}) {
      options->target_library_dirs.push_back(options->target_root + dir);
    }
  }
}

// `text` with its control bytes, backslashes and the bytes that are no part
// of valid UTF-8 (names read from a file are bytes) escaped, so that a name
// cannot break or forge a line.
std::string Escaped(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    const unsigned char byte = static_cast<unsigned char>(c);
    const std::size_t length = kbx_reading::Utf8Length(text, at);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f || length == 0) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out.append(text, at, length);
      at += length;
      continue;
    }
    ++at;
  }
  return out;
}

void PrintLine(const std::string& line) {
  const std::string escaped = Escaped(line) + "\n";
  std::fputs(escaped.c_str(), stdout);
}

// Takes the value of option `name` at argv[*i] ("--name VALUE" or
// "--name=VALUE") into `value`. Returns false when argv[*i] is not the
// option; sets `missing` when it is without a value.
bool OptionValue(const std::string& name, int argc, char** argv, int* i, std::string* value,
                 bool* missing) {
  const std::string arg = argv[*i];
  if (arg == name) {
    if (*i + 1 >= argc) {
      *missing = true;
      return true;
    }
    *value = argv[++*i];
    return true;
  }
  if (arg.compare(0, name.size() + 1, name + "=") != 0) return false;
  *value = arg.substr(name.size() + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == kbx_check::kTableChildOption) {
    return kbx_check::RunTableChild(argc - 2, argv + 2);
  }
  kbx_check::CheckOptions options;
  std::vector<std::string> files;
  bool strict = false;
  std::string given_prefix;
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
    std::string value;
    bool missing = false;
    if (OptionValue("--allow-needed", argc, argv, &i, &value, &missing)) {
      if (missing || value.empty()) {
        std::fprintf(stderr, "kbx-check: --allow-needed needs a library (see kbx-check --help)\n");
        return kExitUnreadable;
      }
      options.allowed_needed.push_back(value);
      continue;
    }
    if (OptionValue("--library-path", argc, argv, &i, &value, &missing)) {
      if (missing || value.empty()) {
        std::fprintf(stderr,
                     "kbx-check: --library-path needs a directory (see kbx-check --help)\n");
        return kExitUnreadable;
      }
      options.library_paths.push_back(value);
      continue;
    }
    if (OptionValue("--time-limit", argc, argv, &i, &value, &missing)) {
      char* end = nullptr;
      const long seconds = missing ? 0 : std::strtol(value.c_str(), &end, 10);
      if (missing || end == value.c_str() || *end != '\0' || seconds < 1 || seconds > 3600) {
        std::fprintf(stderr,
                     "kbx-check: --time-limit needs a number of seconds from 1 to 3600 (see "
                     "kbx-check --help)\n");
        return kExitUnreadable;
      }
      options.table_seconds = static_cast<int>(seconds);
      continue;
    }
    if (arg == "--strict") {
      strict = true;
      continue;
    }
    if (OptionValue("--prefix", argc, argv, &i, &value, &missing)) {
      if (missing || value.empty() || !IsDirectory(value)) {
        std::fprintf(stderr,
                     "kbx-check: --prefix needs the directory that kbx-check is installed in "
                     "(see kbx-check --help)\n");
        return kExitUnreadable;
      }
      given_prefix = value.back() == '/' ? value : value + "/";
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
  kbx_reading::ModuleFile own;
  if (!kbx_reading::ReadOwnHeader(&own)) {
    std::fprintf(stderr,
                 "kbx-check: cannot read its own ELF header (neither /proc/self/exe nor the path "
                 "it was run by); run it by its full path\n");
    return kExitUnreadable;
  }
  const std::string prefix = given_prefix.empty() ? kbx_reading::OwnPrefix() : given_prefix;
  options.own_library_dir = OwnLibraryDir(prefix);
  if (!options.own_library_dir.empty() && IsDirectory(options.own_library_dir + "/kbx-host")) {
    options.own_platform_dir = options.own_library_dir + "/kbx-host";
  }
  options.own_program = OwnProgram(prefix);
  options.own_reader_dir = OwnReaderDir(prefix);
  options.own_runtime_dirs = OwnRuntimeDirs();
  const char* library_path = std::getenv("LD_LIBRARY_PATH");
  options.environment_library_path = library_path != nullptr ? library_path : "";
  SetTargetPlaces(prefix, &options);

  int status = kExitKept;
  for (const std::string& path : files) {
    kbx_reading::ModuleFile file;
    if (!kbx_reading::ReadModuleFile(path, &file, &error)) {
      PrintLine(path + ": cannot be read: " + error);
      status = kExitUnreadable;
      continue;
    }
    for (const kbx_check::Finding& finding :
         kbx_check::CheckModule(path, file, own, rules, options)) {
      PrintLine(path + ": " + (finding.warning ? "warning: " : "") + finding.rule + ": " +
                finding.what + "; " + finding.todo);
      if (finding.not_checked) {
        status = kExitUnreadable;
      } else if ((!finding.warning || (strict && finding.skipped)) && status == kExitKept) {
        status = kExitBroken;
      }
    }
  }
  std::fflush(stdout);
  return status;
}
