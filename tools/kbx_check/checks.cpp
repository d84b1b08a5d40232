#include "tools/kbx_check/checks.h"

#include <dlfcn.h>
#include <elf.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "devhost/kbx_host/table_reader.h"

namespace kbx_check {

namespace {

constexpr char kEntryPoint[] = "GetAPITable";
constexpr char kTable[] = "gTable";
constexpr char kKitLibrary[] = "libKBXClient.so";
constexpr char kKitVersionFamily[] = "KBXCLIENT";
// How long the child may take to load the module and read its table.
constexpr unsigned kTableSeconds = 10;
// What to do about most breaches: the kit's own way of building a module.
constexpr char kUseKit[] = "the kit's kbx_add_module does (docs/writing-a-module.md)";
// Lines per rule and file; the rest are counted in one more line.
constexpr std::size_t kLinesPerRule = 10;

bool IsTarget(const ModuleFile& file) {
  return file.machine == EM_PPC && file.elf_class == ELFCLASS32 && file.data == ELFDATA2MSB;
}

bool SameMachine(const ModuleFile& a, const ModuleFile& b) {
  return a.machine == b.machine && a.elf_class == b.elf_class && a.data == b.data;
}

bool Exported(const DynamicSymbol& symbol) {
  return symbol.defined && symbol.binding != STB_LOCAL && symbol.visibility != STV_HIDDEN &&
         symbol.visibility != STV_INTERNAL;
}

// The toolkit that libKBXClient.so promises: everything of the QARO_KBX
// namespace and the handler ListServerV1.
bool IsToolkitName(const std::string& name) {
  return name.find("8QARO_KBX") != std::string::npos || name.rfind("_Z12ListServerV1", 0) == 0;
}

void Add(std::vector<Finding>* findings, const std::string& rule, const std::string& what,
         const std::string& todo, bool warning = false) {
  findings->push_back({rule, what, todo, warning});
}

void CheckRuntimeVersions(const ModuleFile& file, const ApplianceRules& rules,
                          std::vector<Finding>* findings) {
  for (const NeededVersion& need : file.needed_versions) {
    const auto library = rules.libraries.find(need.library);
    const std::string kind = library != rules.libraries.end() ? library->second : "";
    std::string family;
    std::string number;
    SplitVersion(need.version, &family, &number);
    if (kind == "kit") {
      if (family != kKitVersionFamily) {
        Add(findings, "runtime-floor",
            need.version + " from " + need.library + " is not one of the kit's versions (" +
                kKitVersionFamily + "_*)",
            "build against the kit's own libKBXClient.so");
      }
      continue;
    }
    if (kind != "runtime") continue;
    const auto floor = rules.floor.find(family);
    if (floor == rules.floor.end()) {
      Add(findings, "runtime-floor",
          need.version + " from " + need.library + " is not a version the appliance's runtime has",
          "avoid the function that needs it");
      continue;
    }
    std::string floor_family;
    std::string floor_number;
    SplitVersion(floor->second, &floor_family, &floor_number);
    if (CompareNumbers(number, floor_number) > 0) {
      Add(findings, "runtime-floor",
          need.version + " from " + need.library + " is newer than the oldest target runtime's " +
              floor->second,
          "link the kit's runtime_compat archive, which supplies the runtime's newer helpers "
          "inside the module (" +
              std::string(kUseKit) + "), or avoid the function that needs it");
    }
  }
}

bool Allowed(const std::string& soname, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (fnmatch(pattern.c_str(), soname.c_str(), 0) == 0) return true;
  }
  return false;
}

void CheckNeeded(const ModuleFile& file, const ApplianceRules& rules, const CheckOptions& options,
                 std::vector<Finding>* findings) {
  for (const std::string& soname : file.needed) {
    if (rules.libraries.count(soname) != 0 || Allowed(soname, options.allowed_needed)) continue;
    Add(findings, "needed-library", soname + " is not a library that the appliance provides",
        "link only the runtimes, JsonCpp, the platform's libraries and libKBXClient.so, or "
        "ship it and pass --allow-needed " +
            soname);
  }
}

void CheckEntryPoint(const ModuleFile& file, std::vector<Finding>* findings) {
  const DynamicSymbol* entry = nullptr;
  for (const DynamicSymbol& symbol : file.symbols) {
    if (symbol.name == kEntryPoint && (entry == nullptr || symbol.defined)) entry = &symbol;
  }
  const std::string todo =
      "define extern \"C\" const QARO::APIEntry* GetAPITable(void) in the module "
      "(<kbx/host/qaro_webapi.h> declares it exported) and keep it in the version script";
  if (entry == nullptr) {
    Add(findings, "entry-point", std::string(kEntryPoint) + " is not among its dynamic symbols",
        todo);
  } else if (!entry->defined) {
    Add(findings, "entry-point",
        std::string(kEntryPoint) +
            " is not defined by the file (it needs one from another "
            "library, whose table the framework would be handed)",
        todo);
  } else if (!Exported(*entry) || entry->hidden_version) {
    Add(findings, "entry-point", std::string(kEntryPoint) + " is defined but not exported", todo);
  } else if (entry->type != STT_FUNC) {
    Add(findings, "entry-point", std::string(kEntryPoint) + " is exported, but not as a function",
        todo);
  }
}

void CheckOwnNames(const ModuleFile& file, std::vector<Finding>* findings) {
  for (std::size_t index : file.relocated) {
    if (index >= file.symbols.size()) continue;
    const DynamicSymbol& symbol = file.symbols[index];
    if (!symbol.defined || symbol.binding == STB_LOCAL) continue;
    Add(findings, "own-names",
        "a dynamic relocation names " + symbol.name +
            ", which the file defines itself: another module's name can take it over",
        "link with -Bsymbolic; " + std::string(kUseKit));
  }
}

void CheckExports(const ModuleFile& file, std::vector<Finding>* findings) {
  const bool kit = file.soname == kKitLibrary;
  for (const DynamicSymbol& symbol : file.symbols) {
    if (!Exported(symbol) || symbol.name.empty() || symbol.name == kEntryPoint ||
        symbol.name == kTable) {
      continue;
    }
    if (symbol.absolute && file.defined_versions.count(symbol.name) != 0) continue;
    if (kit && IsToolkitName(symbol.name)) continue;
    Add(findings, "exports", symbol.name + " is exported beyond " + kEntryPoint + " and " + kTable,
        "export GetAPITable and gTable alone, by hidden visibility and the kit's version "
        "script; " +
            std::string(kUseKit),
        true);
  }
}

// Writes all of `text` to `fd`, as far as it goes.
void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// What the child writes when it read the table: a module whose load-time
// code ends the process with status 0 must not pass for one that was read.
constexpr char kTableRead[] = "\n";

// In the child: loads, as kbx-host does, the platform's libraries and
// libKBXClient.so that lie beside kbx-check, so that an installed module
// without RUNPATH finds them; then reads the module's table. Writes
// kTableRead on success, else the message.
[[noreturn]] void ReadTableInChild(const std::string& path, const ModuleFile& file,
                                   const ApplianceRules& rules, const CheckOptions& options,
                                   int out) {
  alarm(kTableSeconds);
  if (!options.own_library_dir.empty()) {
    // The platform's first: libKBXClient.so as installed needs them and has
    // no RUNPATH to find them by.
    for (const char* kind : {"platform", "kit"}) {
      for (const auto& library : rules.libraries) {
        if (library.second != kind) continue;
        const bool needed =
            std::find(file.needed.begin(), file.needed.end(), library.first) != file.needed.end();
        if (library.second == "kit" && !needed) continue;
        const std::string beside = options.own_library_dir + "/" + library.first;
        if (access(beside.c_str(), R_OK) == 0) dlopen(beside.c_str(), RTLD_NOW | RTLD_GLOBAL);
      }
    }
  }
  std::vector<QARO::APIEntry> entries;
  std::string error;
  void* handle = kbx_host::ReadModuleTable(path, &entries, &error);
  WriteAll(out, handle == nullptr ? error : kTableRead);
  _exit(0);
}

void CheckTable(const std::string& path, const ModuleFile& file, const ApplianceRules& rules,
                const CheckOptions& options, std::vector<Finding>* findings) {
  const std::string todo =
      "run it in kbx-host --module " + kbx_host::ModuleFilePath(path) + " to see the failure";
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    Add(findings, "api-table", std::string("cannot start the child: ") + std::strerror(errno),
        "run kbx-check again");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    ReadTableInChild(path, file, rules, options, pipe_fds[1]);
  }
  close(pipe_fds[1]);
  if (child < 0) {
    close(pipe_fds[0]);
    Add(findings, "api-table", std::string("cannot start the child: ") + std::strerror(errno),
        "run kbx-check again");
    return;
  }
  std::string message;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    message = signal == SIGALRM
                  ? "loading it and reading its table took longer than " +
                        std::to_string(kTableSeconds) + " s"
                  : std::string("loading it or reading its table ended the process (") +
                        strsignal(signal) + ")";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty()) {
    message = "loading it ended the process with status " + std::to_string(WEXITSTATUS(status));
  }
  if (message != kTableRead) Add(findings, "api-table", message, todo);
}

// Keeps the first kLinesPerRule findings of each rule, and in place of the
// rest one finding that counts them.
std::vector<Finding> Capped(const std::vector<Finding>& findings) {
  std::vector<Finding> kept;
  std::map<std::string, std::size_t> seen;
  for (const Finding& finding : findings) {
    if (++seen[finding.rule] <= kLinesPerRule) kept.push_back(finding);
  }
  for (const auto& rule : seen) {
    if (rule.second <= kLinesPerRule) continue;
    const auto first = std::find_if(kept.begin(), kept.end(),
                                    [&](const Finding& f) { return f.rule == rule.first; });
    kept.push_back({rule.first, std::to_string(rule.second - kLinesPerRule) + " more like these",
                    first->todo, first->warning});
  }
  return kept;
}

std::string MachineName(const ModuleFile& file) {
  std::string name = file.elf_class == ELFCLASS32 ? "32-bit " : "64-bit ";
  name += file.data == ELFDATA2MSB ? "big-endian " : "little-endian ";
  switch (file.machine) {
    case EM_PPC:
      return name + "PowerPC";
    case EM_X86_64:
      return name + "x86-64";
    case EM_386:
      return name + "x86";
    case EM_ARM:
      return name + "ARM";
    case EM_AARCH64:
      return name + "AArch64";
    default:
      return name + "machine " + std::to_string(file.machine);
  }
}

}  // namespace

std::vector<Finding> CheckModule(const std::string& path, const ModuleFile& file,
                                 const ModuleFile& own, const ApplianceRules& rules,
                                 const CheckOptions& options) {
  std::vector<Finding> findings;
  if (!file.is_elf) {
    Add(&findings, "shared-object", "not an ELF file", "give the module's .so file");
    return findings;
  }
  const bool target = IsTarget(file);
  const bool host = SameMachine(file, own);
  if (!target && !host) {
    Add(&findings, "shared-object",
        "a file for " + MachineName(file) +
            ", neither the appliance's (32-bit big-endian PowerPC) nor this machine's (" +
            MachineName(own) + ")",
        "build it with the appliance's toolchain (cmake/toolchains/powerpc-linux-gnu.cmake)");
    return findings;
  }
  if (file.type != ET_DYN || file.position_independent_executable) {
    Add(&findings, "shared-object",
        file.type == ET_EXEC || file.position_independent_executable
            ? "an executable, not a shared object"
            : "not a shared object (ELF type " + std::to_string(file.type) + ")",
        "link the module with -shared; " + std::string(kUseKit));
    return findings;
  }
  if (target) CheckRuntimeVersions(file, rules, &findings);
  CheckNeeded(file, rules, options, &findings);
  for (const std::string& entry : file.runpath) {
    Add(&findings, "search-path", "it carries " + entry,
        "build and ship it without RUNPATH or RPATH; " + std::string(kUseKit));
  }
  if (file.text_relocations) {
    Add(&findings, "text-relocation", "it has text relocations (DT_TEXTREL)",
        "compile every object of it with -fPIC");
  }
  if (!file.has_stack_header || file.executable_stack) {
    Add(&findings, "executable-stack",
        file.has_stack_header ? "it asks for an executable stack (PT_GNU_STACK with PF_X)"
                              : "it has no PT_GNU_STACK, so the stack defaults to executable",
        "link with -z noexecstack and find the object that asks for it");
  }
  CheckEntryPoint(file, &findings);
  CheckOwnNames(file, &findings);
  CheckExports(file, &findings);
  findings = Capped(findings);
  bool failed = false;
  for (const Finding& finding : findings) failed = failed || !finding.warning;
  // A file that breaks the rules above is not loaded: what it would do in
  // the process is no longer the question.
  if (host && !failed) CheckTable(path, file, rules, options, &findings);
  return findings;
}

}  // namespace kbx_check
