#include "tools/kbx_check/checks.h"

#include <dlfcn.h>
#include <elf.h>
#include <fnmatch.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "module_reading/table_reader.h"
#include "tools/kbx_check/bounded_child.h"
#include "tools/kbx_check/library_search.h"
#include "tools/kbx_check/table_child.h"

namespace kbx_check {

namespace {

constexpr char kEntryPoint[] = "GetAPITable";
constexpr char kTable[] = "gTable";
constexpr char kKitLibrary[] = "libKBXClient.so";
constexpr char kKitVersionFamily[] = "KBXCLIENT";
// The loader of the appliance: one of its runtimes.
constexpr char kTargetLoader[] = "ld.so.1";
// What to do about most breaches: the kit's own way of building a module.
constexpr char kUseKit[] = "the kit's kbx_add_module does (docs/writing-a-module.md)";
// Lines per rule and file; the rest are counted in one more line.
constexpr std::size_t kLinesPerRule = 10;

bool IsTarget(const kbx_reading::ModuleFile& file) {
  return file.machine == EM_PPC && file.elf_class == ELFCLASS32 && file.data == ELFDATA2MSB;
}

bool Exported(const kbx_reading::DynamicSymbol& symbol) {
  return symbol.defined && symbol.binding != STB_LOCAL && symbol.visibility != STV_HIDDEN &&
         symbol.visibility != STV_INTERNAL;
}

// The toolkit that libKBXClient.so promises: everything of the QARO_KBX
// namespace and the handler ListServerV1.
bool IsToolkitName(const std::string& name) {
  // Mangled names carry the length before each identifier, so the 8 and the 12 are the lengths of
  // QARO_KBX and ListServerV1. The namespace is looked for anywhere in the name because it also
  // appears in names such as _ZNK8QARO_KBX..., in type information and in template arguments.
  return name.find("8QARO_KBX") != std::string::npos || name.rfind("_Z12ListServerV1", 0) == 0;
}

// A finding is a failure unless `warning` is passed, and one failure is enough for CheckModule not
// to load the module.
void Add(std::vector<Finding>* findings, const std::string& rule, const std::string& what,
         const std::string& todo, bool warning = false) {
  findings->push_back({rule, what, todo, warning});
}

// A warning that `rule` was not run, and why.
void Skipped(std::vector<Finding>* findings, const std::string& rule, const std::string& what,
             const std::string& todo) {
  findings->push_back({rule, what, todo, true, false, true});
}

// The names that the kit's runtime_compat archive supplies inside a module.
bool CompatSupplies(const std::string& name) {
  return name == "_ZSt28__throw_bad_array_new_lengthv";
}

// What the kit does about most newer runtime versions: its floor.
constexpr char kUseFloor[] =
    "link it with the kit (kbx_add_module, or kbxclient.pc's module_ldflags), whose floor "
    "binds the C and C++ runtimes at the appliance's versions and supplies what they lack "
    "(docs/writing-a-module.md)";

// What to do about `name` (a symbol of a runtime version newer than the
// appliance's): what the kit does for it, or what to write instead.
std::string NewerRuntimeAdvice(const std::string& name, const ApplianceRules& rules) {
  const auto instead = rules.instead.find(name);
  if (instead != rules.instead.end()) {
    return "the appliance's runtime has no " + name +
           " and the kit supplies none: " + instead->second;
  }
  if (CompatSupplies(name)) {
    return "link the kit's runtime_compat archive, which supplies it inside the module; " +
           std::string(kUseKit);
  }
  if (name == "__tls_get_addr_opt") {
    return "link with -Wl,--no-tls-get-addr-optimize, so that its thread-local storage needs "
           "only __tls_get_addr@GLIBC_2.3; " +
           std::string(kUseKit);
  }
  if (name.size() > 6 && name.compare(0, 2, "__") == 0 &&
      name.compare(name.size() - 4, 4, "_chk") == 0) {
    return "it is a fortified call that the appliance's runtime may lack: " +
           std::string(kUseFloor) +
           "; if the kit's link still needs it, compile with "
           "-U_FORTIFY_SOURCE";
  }
  return std::string(kUseFloor) + "; if the kit's link still needs it, the floor has no " + name +
         " under any version: write it from older calls";
}

// The symbols of `file` that need `need`, as "NAME@VERSION"; one empty
// name when none does (a version needed by no symbol).
std::vector<std::string> SymbolsNeeding(const kbx_reading::ModuleFile& file,
                                        const kbx_reading::NeededVersion& need) {
  std::vector<std::string> names;
  for (const kbx_reading::DynamicSymbol& symbol : file.symbols) {
    if (!symbol.defined && symbol.version == need.version && symbol.library == need.library) {
      names.push_back(symbol.name);
    }
  }
  if (names.empty()) names.emplace_back();
  return names;
}

// A symbol's name as a line shows it: a C++ name also demangled, after the
// mangled one that the linker and readelf show (libstdc++'s demangler).
std::string Shown(const std::string& name) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || plain == nullptr || name == plain.get()) return name;
  return name + " (" + plain.get() + ")";
}

std::string Culprit(const std::string& name, const kbx_reading::NeededVersion& need) {
  return (name.empty() ? need.version : name + "@" + need.version) + " from " + need.library;
}

void CheckRuntimeVersions(const kbx_reading::ModuleFile& file, bool target,
                          const ApplianceRules& rules, std::vector<Finding>* findings) {
  for (const kbx_reading::NeededVersion& need : file.needed_versions) {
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
    if (number.empty() && family.size() > 8 &&
        family.compare(family.size() - 8, 8, "_PRIVATE") == 0) {
      // Both machines: what the runtime keeps to itself changes with it.
      for (const std::string& name : SymbolsNeeding(file, need)) {
        Add(findings, "private-runtime",
            Culprit(name, need) +
                " is the runtime's private interface, which any release of it may change",
            "use only the runtime's public functions");
      }
      continue;
    }
    if (!target || kind != "runtime") continue;
    const auto floor = rules.floor.find(family);
    if (floor == rules.floor.end()) {
      for (const std::string& name : SymbolsNeeding(file, need)) {
        Add(findings, "runtime-floor",
            Culprit(name, need) + " is not of a version the appliance's runtime has",
            name.empty() ? "avoid the function that needs it" : "avoid " + name);
      }
      continue;
    }
    std::string floor_family;
    std::string floor_number;
    SplitVersion(floor->second, &floor_family, &floor_number);
    if (CompareNumbers(number, floor_number) <= 0) continue;
    for (const std::string& name : SymbolsNeeding(file, need)) {
      Add(findings, "runtime-floor",
          Culprit(name, need) + " is newer than the oldest target runtime's " + floor->second,
          name.empty() ? "avoid the function that needs it" : NewerRuntimeAdvice(name, rules));
    }
  }
}

bool Allowed(const std::string& soname, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (fnmatch(pattern.c_str(), soname.c_str(), 0) == 0) return true;
  }
  return false;
}

// Whether `soname` names a loader: ld.so.1, ld-linux-*.so.N, ld64.so.N.
bool IsLoaderName(const std::string& soname) {
  return soname.rfind("ld.so.", 0) == 0 || soname.rfind("ld-linux", 0) == 0 ||
         soname.rfind("ld64.so.", 0) == 0;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void CheckNeeded(const kbx_reading::ModuleFile& file, const std::string& loader,
                 const ApplianceRules& rules, const CheckOptions& options,
                 std::vector<Finding>* findings) {
  for (const std::string& soname : file.needed) {
    // The loader of the file's own machine is one of its runtimes (thread-
    // local storage is served from it).
    if (soname == loader) continue;
    if (IsLoaderName(soname)) {
      Add(findings, "loader",
          soname + " is not the loader of the file's machine (" + kbx_reading::MachineName(file) +
              "), whose loader is " + loader,
          "build it with that machine's toolchain and runtime");
      continue;
    }
    if (rules.libraries.count(soname) != 0 || Allowed(soname, options.allowed_needed)) continue;
    Add(findings, "needed-library", soname + " is not a library that the appliance provides",
        "link only the runtimes, JsonCpp, the platform's libraries and libKBXClient.so, or "
        "ship it and pass --allow-needed " +
            soname);
  }
}

// The kit's floor copies, hidden, the throw of a newer runtime (for
// std::make_exception_ptr) and nothing else of these: the process's own
// std::terminate, personality routine and unwinder stay shared. Only a
// definition outside that copy is a runtime of the module's own.
bool FloorCopies(const std::string& name) {
  return name == "__cxa_throw" || name == "__cxa_rethrow";
}

// A copy of the C++ runtime linked into the module (-static-libstdc++,
// -static-libgcc): its own std::string, exception and unwinder beside the
// process's shared ones.
void CheckOwnRuntime(const kbx_reading::ModuleFile& file, std::vector<Finding>* findings) {
  bool own = false;
  for (const std::string& name : file.runtime_definitions) own = own || !FloorCopies(name);
  if (!own) return;
  std::string names;
  for (const std::string& name : file.runtime_definitions) {
    names += (names.empty() ? "" : ", ") + name;
  }
  Add(findings, "cxx-runtime",
      "it carries a C++ runtime of its own (it defines " + names +
          "): a second C++ runtime in a process whose modules share std::string, Json::Value "
          "and exceptions breaks them where they cross",
      "link the shared libstdc++.so.6 and libgcc_s.so.1: drop -static-libstdc++ and "
      "-static-libgcc; " +
          std::string(kUseKit));
}

// The directories of kbx-check's own kit and those it was given, in that
// order: beside kbx-check, kbx-host's private directory there,
// --library-path, and for the appliance (not `host`) its library
// directories. The table's child is given these, and finds the platform's
// libraries in them.
std::vector<std::string> KitDirs(bool host, const CheckOptions& options) {
  std::vector<std::string> dirs{options.own_library_dir};
  if (!options.own_platform_dir.empty()) dirs.push_back(options.own_platform_dir);
  dirs.insert(dirs.end(), options.library_paths.begin(), options.library_paths.end());
  if (!host) {
    dirs.insert(dirs.end(), options.target_library_dirs.begin(), options.target_library_dirs.end());
  }
  return dirs;
}

// The directories where the libraries of a file of this machine (`host`)
// or of the appliance are found.
std::vector<std::string> SearchDirs(bool host, const CheckOptions& options) {
  std::vector<std::string> dirs = KitDirs(host, options);
  if (!host) return dirs;
  for (const std::string& dir : SplitPath(options.environment_library_path)) dirs.push_back(dir);
  dirs.insert(dirs.end(), options.own_runtime_dirs.begin(), options.own_runtime_dirs.end());
  for (const char* dir : {"/lib", "/usr/lib", "/lib64", "/usr/lib64"}) dirs.emplace_back(dir);
  return dirs;
}

// The libraries of the framework's process that every module may call
// without linking them: JsonCpp and the platform's.
std::vector<std::string> Preloaded(const ApplianceRules& rules) {
  // The runtimes and libKBXClient.so are left out, so a module that calls them without linking
  // them is still reported by CheckUndefined.
  std::vector<std::string> sonames;
  for (const auto& library : rules.libraries) {
    if (library.second == "platform" || library.second == "jsoncpp") {
      sonames.push_back(library.first);
    }
  }
  return sonames;
}

// Names the module calls that none of the libraries it needs defines (a
// module linked without -z defs): the loader refuses it. Checked only when
// every library it needs is found.
void CheckUndefined(const kbx_reading::ModuleFile& file, bool host, const ApplianceRules& rules,
                    const CheckOptions& options, std::vector<Finding>* findings) {
  bool calls = false;
  for (const kbx_reading::DynamicSymbol& symbol : file.symbols) {
    calls = calls || (!symbol.defined && symbol.binding == STB_GLOBAL && !symbol.name.empty());
  }
  if (!calls) return;
  std::set<std::string> names;
  std::string missing;
  if (!NamesDefinedForModule(file, Preloaded(rules), SearchDirs(host, options), &names, &missing)) {
    Skipped(findings, "undefined-symbol",
            "not checked: " + missing +
                ", which it needs or the framework loads, was not found beside kbx-check, in "
                "--library-path or in the machine's library directories",
            "pass --library-path with the directory that holds it");
    return;
  }
  std::string libraries;
  for (const std::string& soname : file.needed)
    libraries += (libraries.empty() ? "" : ", ") + soname;
  if (libraries.empty()) libraries = "none";
  for (const kbx_reading::DynamicSymbol& symbol : file.symbols) {
    if (symbol.defined || symbol.binding != STB_GLOBAL || symbol.name.empty() ||
        names.count(symbol.name) != 0) {
      continue;
    }
    Add(findings, "undefined-symbol",
        "it names " + Shown(symbol.name) + ", which no library it needs defines (it needs " +
            libraries + ")",
        "link the library that defines it, and link with -Wl,-z,defs so that the linker says "
        "so; " +
            std::string(kUseKit));
  }
}

void CheckEntryPoint(const kbx_reading::ModuleFile& file, std::vector<Finding>* findings) {
  const kbx_reading::DynamicSymbol* entry = nullptr;
  for (const kbx_reading::DynamicSymbol& symbol : file.symbols) {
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

void CheckOwnNames(const kbx_reading::ModuleFile& file, std::vector<Finding>* findings) {
  for (std::size_t index : file.relocated) {
    if (index >= file.symbols.size()) continue;
    const kbx_reading::DynamicSymbol& symbol = file.symbols[index];
    if (!symbol.defined || symbol.binding == STB_LOCAL) continue;
    Add(findings, "own-names",
        "a dynamic relocation names " + Shown(symbol.name) +
            ", which the file defines itself: another module's name can take it over",
        "link with -Bsymbolic; " + std::string(kUseKit));
  }
}

void CheckExports(const kbx_reading::ModuleFile& file, std::vector<Finding>* findings) {
  const bool kit = file.soname == kKitLibrary;
  for (const kbx_reading::DynamicSymbol& symbol : file.symbols) {
    if (!Exported(symbol) || symbol.name.empty() || symbol.name == kEntryPoint ||
        symbol.name == kTable) {
      continue;
    }
    if (symbol.absolute && file.defined_versions.count(symbol.name) != 0) continue;
    if (kit && IsToolkitName(symbol.name)) continue;
    Add(findings, "exports",
        Shown(symbol.name) + " is exported beyond " + kEntryPoint + " and " + kTable,
        "export GetAPITable and gTable alone, by hidden visibility and the kit's version "
        "script; " +
            std::string(kUseKit),
        true);
  }
}

// The sanitizer runtimes that `file` needs, the address sanitizer's first:
// preloaded into the child, as the sanitizers ask to come first.
std::vector<std::string> SanitizerRuntimes(const kbx_reading::ModuleFile& file) {
  std::vector<std::string> runtimes;
  for (const std::string& soname : file.needed) {
    if (fnmatch("lib*san.so*", soname.c_str(), 0) != 0) continue;
    if (soname.rfind("libasan.", 0) == 0) {
      runtimes.insert(runtimes.begin(), soname);
    } else {
      runtimes.push_back(soname);
    }
  }
  return runtimes;
}

std::string Joined(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const std::string& part : parts) {
    // An empty part would leave an empty entry in a library path, which the loader takes for the
    // current directory.
    if (part.empty()) continue;
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// This process's environment with NAME set to `value` before what it had
// (joined by `separator`), or alone.
void Prepend(std::vector<std::string>* environment, const std::string& name,
             const std::string& value, const char* separator) {
  if (value.empty()) return;
  // The equals sign is part of the key, so that LD_PRELOAD does not match a longer name that
  // begins with it.
  const std::string key = name + "=";
  for (std::string& entry : *environment) {
    if (entry.compare(0, key.size(), key) != 0) continue;
    const std::string old = entry.substr(key.size());
    // With /k as the value, LD_LIBRARY_PATH=/a becomes /k:/a. An old value that is empty adds no
    // separator, which would otherwise leave an empty entry at the end.
    entry = key + value + (old.empty() ? "" : separator + old);
    return;
  }
  environment->push_back(key + value);
}

// A copy that CheckTable may change for the child; this process's own environment stays as it is.
std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  return environment;
}

// The libraries that the child loads before the module, as the framework
// does whether the module needs them or not: the platform's, in the
// framework's order, each the first of its machine beside kbx-check or in
// --library-path (and for the appliance in its library directories).
// libKBXClient.so and the rest are found through the library path that the
// child is given.
std::vector<std::string> ChildLibraries(const kbx_reading::ModuleFile& file, bool host,
                                        const ApplianceRules& rules, const CheckOptions& options) {
  const std::vector<std::string> dirs = KitDirs(host, options);
  std::vector<std::string> libraries;
  for (const std::string& soname : rules.platform) {
    const std::string path = FindLibrary(soname, file, dirs);
    if (!path.empty()) libraries.push_back(path);
  }
  return libraries;
}

// The guest address space that the emulator reserves, as its -R option,
// under an address-space limit (ulimit -v), where qemu's default of all
// 4 GiB of a 32-bit guest cannot be had: a quarter of the limit, from
// 512 MiB to 2 GiB. "" without a limit, or when QEMU_RESERVED_VA is set.
std::string GuestSpace(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    if (entry.compare(0, 17, "QEMU_RESERVED_VA=") == 0) return "";
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "";
  constexpr unsigned long long kMiB = 1024 * 1024;
  const unsigned long long quarter = static_cast<unsigned long long>(limit.rlim_cur) / 4;
  const unsigned long long reserve =
      std::min(std::max(quarter, 512 * kMiB), 2048 * kMiB) / kMiB * kMiB;
  return std::to_string(reserve);
}

// The emulator's own message among `errors` (what the child wrote to its
// standard error): its last line that starts with "NAME: ", qemu's way, or
// "" when there is none.
std::string EmulatorSays(const std::string& name, const std::string& errors) {
  const std::string lead = name + ": ";
  std::string said;
  std::size_t start = 0;
  while (start < errors.size()) {
    std::size_t end = errors.find('\n', start);
    if (end == std::string::npos) end = errors.size();
    if (errors.compare(start, lead.size(), lead) == 0) {
      said = errors.substr(start + lead.size(), end - start - lead.size());
    }
    start = end + 1;
  }
  return said;
}

// `word` as one word of a POSIX shell's command line: as it is when it
// holds only characters that no shell takes apart, else in single quotes
// (a quote within as '"'"', with no backslash that the line would escape).
std::string ShellQuoted(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           (c != '\0' && std::strchr("_./:=@%+,-", c) != nullptr);
  });
  if (plain) return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return quoted + "'";
}

// A kbx-host command that loads the module as the check did, each word
// quoted for the shell.
std::string HostCommand(const std::string& path, const kbx_reading::ModuleFile& file,
                        const CheckOptions& options) {
  std::string command;
  if (!options.library_paths.empty()) {
    command += "LD_LIBRARY_PATH=" + ShellQuoted(Joined(options.library_paths, ":")) + " ";
  }
  command += "kbx-host";
  if (std::find(file.needed.begin(), file.needed.end(), kKitLibrary) != file.needed.end()) {
    command += " --module " + ShellQuoted(options.own_library_dir.empty()
                                              ? std::string(kKitLibrary)
                                              : options.own_library_dir + "/" + kKitLibrary);
  }
  return command + " --module " + ShellQuoted(kbx_reading::ModuleFilePath(path)) +
         " call API 1 get";
}

void CheckTable(const std::string& path, const kbx_reading::ModuleFile& file, bool host,
                const ApplianceRules& rules, const CheckOptions& options,
                std::vector<Finding>* findings) {
  // The appliance provides its own libraries: one that cannot be found here
  // keeps the table from being read, and that is no fault of the module.
  for (const std::string& soname : file.needed) {
    const auto library = rules.libraries.find(soname);
    if (library == rules.libraries.end() || library->second == "runtime" ||
        !FindLibrary(soname, file, SearchDirs(host, options)).empty()) {
      continue;
    }
    Skipped(findings, "api-table",
            "its table was not read: " + soname +
                ", which the appliance provides, was not found beside kbx-check, in --library-path "
                "or in the machine's library directories",
            "pass --library-path with the directory that holds it");
    return;
  }
  std::vector<std::string> argv;
  std::vector<std::string> environment = OwnEnvironment();
  const std::vector<std::string> library_dirs = KitDirs(host, options);
  std::string todo;
  if (host) {
    argv = {options.own_program, kTableChildOption, kbx_reading::ModuleFilePath(path)};
    Prepend(&environment, "LD_LIBRARY_PATH", Joined(library_dirs, ":"), ":");
    Prepend(&environment, "LD_PRELOAD", Joined(SanitizerRuntimes(file), ":"), ":");
    // A sanitizer in the child lets a crash be the signal it is, which the
    // line names (options given by the caller come after and win).
    Prepend(&environment, "ASAN_OPTIONS",
            "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0", ":");
    todo = "see the failure with " + HostCommand(path, file, options);
  } else {
    const std::string reader = options.own_reader_dir + "/" + kTargetTableReader;
    std::string missing;
    if (options.emulator.empty()) {
      missing =
          "no emulator for 32-bit big-endian PowerPC was found (qemu-ppc, Debian's "
          "qemu-user)";
    } else if (access(reader.c_str(), X_OK) != 0) {
      missing = "the appliance's table reader " + std::string(kTargetTableReader) +
                " is not beside kbx-check (" + options.own_reader_dir + ")";
    }
    if (!missing.empty()) {
      Skipped(findings, "api-table", "its table was not read: " + missing,
              "install qemu-user and the kit's target build, or load it on the appliance");
      return;
    }
    argv = {options.emulator};
    if (!options.target_root.empty()) argv.insert(argv.end(), {"-L", options.target_root});
    const std::string reserve = GuestSpace(environment);
    if (!reserve.empty()) argv.insert(argv.end(), {"-R", reserve});
    argv.insert(argv.end(), {"-E", "LD_LIBRARY_PATH=" + Joined(library_dirs, ":"), reader,
                             kbx_reading::ModuleFilePath(path)});
    todo =
        "run it on the appliance, or build it for this machine and see the failure with "
        "kbx-host";
  }
  for (const std::string& library : ChildLibraries(file, host, rules, options)) {
    argv.push_back(library);
  }
  const ChildOutcome outcome =
      RunBounded(argv, environment, kTableChildOutput, options.table_seconds * 1000);
  std::string message;
  if (!outcome.start_error.empty()) {
    findings->push_back({"api-table", "cannot start the child: " + outcome.start_error,
                         "run kbx-check again", false, true});
    return;
  }
  const std::string emulator_failure =
      host || outcome.exit_status == 0 || !outcome.output.empty()
          ? ""
          : EmulatorSays(BaseName(options.emulator), outcome.errors);
  if (!emulator_failure.empty()) {
    findings->push_back(
        {"api-table",
         "its table was not read: the emulator " + options.emulator +
             " could not run the table reader: " + emulator_failure,
         "mend what the emulator says (under an address-space limit: raise ulimit -v, or set "
         "QEMU_RESERVED_VA to a smaller guest space), or load it on the appliance",
         false, true});
    return;
  }
  if (outcome.timed_out) {
    message = "loading it and reading its table took longer than " +
              std::to_string(options.table_seconds) +
              " s (the child and all it started were killed)";
  } else if (outcome.signal != 0) {
    message = std::string("loading it or reading its table ended the process (") +
              strsignal(outcome.signal) + ")";
  } else if (outcome.exit_status != 0 || outcome.output.empty()) {
    message = "loading it ended the process with status " + std::to_string(outcome.exit_status);
  } else if (outcome.output != kTableRead) {
    message = outcome.output;
  }
  if (!message.empty()) Add(findings, "api-table", message, todo);
}

// Keeps the first kLinesPerRule findings of each rule, and in place of the
// rest one finding that counts them.
std::vector<Finding> Capped(const std::vector<Finding>& findings) {
  std::vector<Finding> kept;
  std::map<std::string, std::size_t> seen;
  for (const Finding& finding : findings) {
    // The count goes up before it is compared, so the tenth finding of a rule is kept and the
    // eleventh is not. With 13 findings, ten stay and one more line says "3 more like these".
    if (++seen[finding.rule] <= kLinesPerRule) kept.push_back(finding);
  }
  for (const auto& rule : seen) {
    if (rule.second <= kLinesPerRule) continue;
    // A rule that passed the limit has ten findings in the kept list, so the search cannot come
    // back empty. The new line takes over the first one's advice and its warning flag, so a rule
    // of warnings does not turn into a failure.
    const auto first = std::find_if(kept.begin(), kept.end(),
                                    [&](const Finding& f) { return f.rule == rule.first; });
    kept.push_back({rule.first, std::to_string(rule.second - kLinesPerRule) + " more like these",
                    first->todo, first->warning});
  }
  return kept;
}

}  // namespace

std::vector<Finding> CheckModule(const std::string& path, const kbx_reading::ModuleFile& file,
                                 const kbx_reading::ModuleFile& own, const ApplianceRules& rules,
                                 const CheckOptions& options) {
  std::vector<Finding> findings;
  if (!file.is_elf) {
    Add(&findings, "shared-object", "not an ELF file", "give the module's .so file");
    return findings;
  }
  const bool target = IsTarget(file);
  const bool host = kbx_reading::SameMachine(file, own);
  if (!target && !host) {
    Add(&findings, "shared-object",
        "a file for " + kbx_reading::MachineName(file) +
            ", neither the appliance's (32-bit big-endian PowerPC) nor this machine's (" +
            kbx_reading::MachineName(own) + ")",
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
  const std::string loader = target ? std::string(kTargetLoader) : BaseName(own.interpreter);
  CheckRuntimeVersions(file, target, rules, &findings);
  CheckNeeded(file, loader, rules, options, &findings);
  CheckOwnRuntime(file, &findings);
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
  CheckUndefined(file, host, rules, options, &findings);
  CheckExports(file, &findings);
  findings = Capped(findings);
  bool failed = false;
  for (const Finding& finding : findings) failed = failed || !finding.warning;
  // A file that breaks the rules above is not loaded: what it would do in
  // the process is no longer the question.
  if (!failed) CheckTable(path, file, host, rules, options, &findings);
  return findings;
}

}  // namespace kbx_check
