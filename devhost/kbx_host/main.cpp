// kbx-host: runs web API modules on a development machine as the
// appliance's framework runs them. `call` answers one request on stdout;
// `serve` answers the same requests over HTTP.
//
// Exit status: 0 a success answer (or a clean stop of `serve`), 1 an error
// answer, 2 a usage error or a module that cannot be loaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "devhost/kbx_host/http_server.h"
#include "devhost/kbx_host/module.h"
#include "devhost/kbx_host/request_decoding.h"
#include "devhost/kbx_host/serve_entry.h"
#include "devhost/kbx_host/served_answers.h"
#include "devhost/kbx_host/thread_cache.h"
#include "module_reading/own_prefix.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitErrorAnswer = 1;
constexpr int kExitUsage = 2;

// The environment variable through which the discovery stand-in finds its
// hosts file.
constexpr char kHostsVariable[] = "QARO_FHOST_FILE";

constexpr char kUsage[] =
    "usage: kbx-host [--module FILE]... [--hosts FILE] call API VERSION METHOD [NAME=VALUE ...]\n"
    "       kbx-host [--module FILE]... [--hosts FILE] serve [--listen ADDR:PORT] [--quiet]\n"
    "                [--workers N]\n"
    "       kbx-host --help | --version\n"
    "\n"
    "  --module FILE       a module to load; give it again for more modules, whose\n"
    "                      tables are served together (default: libKBXClient.so of\n"
    "                      this tree; a FILE without '/' is one of the current directory)\n"
    "  --hosts FILE        the hosts file of the discovery stand-in (default: the sample)\n"
    "  --listen ADDR:PORT  where serve listens (default: 127.0.0.1:8631; port 0: any);\n"
    "                      ADDR a full numeric address ([::1] for IPv6) or localhost\n"
    "  --quiet             serve writes no line per request\n"
    "  --workers N         the most handlers that serve runs at once, 1 to 1024\n"
    "                      (default: twice the CPUs, at least 8)\n"
    "\n"
    "A VALUE that is valid JSON is passed as that value (offset=2 is a number,\n"
    "offset='\"2\"' a string); any other VALUE is passed as a string.\n"
    "serve answers GET /webapi?api=API&version=VERSION&method=METHOD&NAME=VALUE...\n"
    "Exit status: 0 success, 1 error answer, 2 usage or loading error.\n";

struct Options {
  std::vector<std::string> modules;
  std::string hosts;  // empty: the sample hosts file of this tree
  std::string command;
  std::vector<std::string> operands;  // the words after the command
  std::vector<std::string> listen;    // the values of serve's --listen, in order
  bool quiet = false;                 // serve's --quiet: no line per request
  unsigned workers = 0;               // serve's --workers; 0: the default
  std::string listen_host = kbx_host::kDefaultListenHost;
  int listen_port = kbx_host::kDefaultListenPort;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "kbx-host: %s (see kbx-host --help)\n", message.c_str());
  return kExitUsage;
}

// Returns the directory above the one that holds this program: PREFIX of an
// installed PREFIX/bin/kbx-host, or the build tree. The defaults lie below
// it, so that a moved tree finds its own.
std::string OwnPrefix() {
  const std::string prefix = kbx_reading::OwnPrefix();
  return prefix.empty() ? "../" : prefix;
}

// Returns the library `file` of this tree: PREFIX/LIBDIR/file when
// installed, PREFIX/lib/file in the build tree.
std::string OwnLibrary(const std::string& file) {
  const std::string prefix = OwnPrefix();
  const std::string installed = prefix + KBX_MODULE_DIR "/" + file;
  if (access(installed.c_str(), R_OK) == 0) return installed;
  return prefix + "lib/" + file;
}

std::string DefaultModulePath() { return OwnLibrary(KBX_MODULE_FILE); }

// Loads the serving half (serve_entry.h) of this tree for the rest of the
// program's life. Returns null with a one-line message in `error` when it
// cannot.
const kbx_host::ServeEntry* LoadServe(std::string* error) {
  const std::string path = OwnLibrary(KBX_SERVE_FILE);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    *error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown error");
    return nullptr;
  }
  void* symbol = dlsym(handle, kbx_host::kServeEntrySymbol);
  if (symbol == nullptr) {
    *error = path + " has no " + kbx_host::kServeEntrySymbol;
    return nullptr;
  }
  return reinterpret_cast<kbx_host::ServeEntryFn>(symbol)();
}

// Takes the value of option `name` at args[*i], as "--name=VALUE" or as
// "--name VALUE". Returns false when args[*i] is not that option; sets
// `missing` when it is but has no value.
bool TakeOption(const std::vector<std::string>& args, std::size_t* i, const std::string& name,
                std::string* value, bool* missing) {
  const std::string& arg = args[*i];
  if (arg.compare(0, name.size(), name) != 0) return false;
  if (arg.size() == name.size()) {
    if (*i + 1 >= args.size()) {
      *missing = true;
      return true;
    }
    *value = args[++*i];
    return true;
  }
  if (arg[name.size()] != '=') return false;
  *value = arg.substr(name.size() + 1);
  return true;
}

// Parses serve's --workers value, a decimal number from 1 to kMaxWorkers.
// Returns false and leaves `workers` untouched for any other text.
bool ParseWorkers(const std::string& text, unsigned* workers) {
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long value = std::stoul(text);
  if (value < 1 || value > kbx_host::kMaxWorkers) return false;
  *workers = static_cast<unsigned>(value);
  return true;
}

// Parses the command line into `options`. Returns -1 to go on, else the exit
// status to end with.
int ParseCommandLine(const std::vector<std::string>& args, Options* options) {
  std::size_t i = 0;
  for (; i < args.size() && args[i].compare(0, 1, "-") == 0; ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kUsage, stdout);
      return kExitSuccess;
    }
    if (args[i] == "--version") {
      std::fputs("kbx-host " KBX_VERSION "\n", stdout);
      return kExitSuccess;
    }
    bool missing = false;
    std::string module;
    if (TakeOption(args, &i, "--module", &module, &missing)) {
      if (!missing) options->modules.push_back(module);
    } else if (!TakeOption(args, &i, "--hosts", &options->hosts, &missing)) {
      return UsageError("unknown option " + args[i]);
    }
    if (missing) return UsageError(args[i] + " needs a value");
  }
  if (i == args.size()) return UsageError("no command given: call or serve");
  options->command = args[i++];
  options->operands.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  if (options->command == "call") {
    if (options->operands.size() < 3) return UsageError("call needs API VERSION METHOD");
    return -1;
  }
  if (options->command == "serve") {
    for (std::size_t j = 0; j < options->operands.size(); ++j) {
      if (options->operands[j] == "--quiet") {
        options->quiet = true;
        continue;
      }
      std::string listen;
      std::string workers;
      bool missing = false;
      if (TakeOption(options->operands, &j, "--workers", &workers, &missing)) {
        if (missing) return UsageError("--workers needs a number");
        if (!ParseWorkers(workers, &options->workers)) {
          return UsageError("--workers takes a number from 1 to " +
                            std::to_string(kbx_host::kMaxWorkers) + ", not \"" + workers + "\"");
        }
        continue;
      }
      if (!TakeOption(options->operands, &j, "--listen", &listen, &missing)) {
        return UsageError("serve takes only --listen ADDR:PORT, --quiet and --workers N, not " +
                          options->operands[j]);
      }
      if (missing) return UsageError("--listen needs ADDR:PORT");
      options->listen.push_back(listen);
    }
    return -1;
  }
  return UsageError("unknown command \"" + options->command + "\": call or serve");
}

// Opens /dev/null on each of the descriptors 0 to 2 that is closed, so that
// no descriptor that serve opens (a socket, the HTTP library's wake-up
// channel) takes the place of stdin, stdout or stderr, and the log never
// writes into one of them.
void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free number: this one, as the lower ones are open.
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) close(null);
  }
}

int Call(const kbx_host::ModuleSet& modules, const kbx_host::CallRequest& request) {
  // Kept to the end of the process, never freed: the process ends once it
  // is written, and freeing a long answer's tree costs more than writing it.
  static const Json::Value* const kept = new Json::Value(modules.Call(request));
  const Json::Value& answer = *kept;
  // Written straight to stdout: a long answer is never held as text too. The
  // writer hands std::cout many small pieces; unsynced, it gathers them in a
  // buffer of its own and writes whole blocks, where a synced one hands each
  // piece to C's stdio. Whatever the module wrote through C's stdout goes
  // out first.
  bool written = std::fflush(stdout) == 0;
  if (written) {
    std::ios_base::sync_with_stdio(false);
    kbx_host::WriteAnswer(answer, std::cout);
    written = static_cast<bool>(std::cout.flush());
  }
  if (!written) {
    std::fprintf(stderr, "kbx-host: cannot write the answer\n");
    return kExitUsage;
  }
  return answer["success"].asBool() ? kExitSuccess : kExitErrorAnswer;
}

// Blocks serve's stop signals before anything else of the program runs:
// the functions of .preinit_array run once the loader has mapped the
// program and its libraries, before any library's initialisers, so that a
// stop signal that comes while the program starts (the libraries'
// initialisers, the serving half and the modules take a few ms) waits and
// runs the stop sequence once serve runs. main unblocks them for the other
// commands, which take them as they come.
void BlockStopSignalsAtStart() {
  const sigset_t stop_signals = kbx_host::StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}
__attribute__((section(".preinit_array"),
               used)) void (*const kBlockStopSignalsAtStart)() = &BlockStopSignalsAtStart;

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stop_signals = kbx_host::StopSignalSet();
  Options options;
  const int parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &options);
  if (parsed >= 0) return parsed;
  if (options.command != "serve") pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  if (options.command == "serve") {
    // Before anything is opened or loaded: the stop signals stay blocked,
    // and one that came stays pending, through the new start.
    kbx_host::StartWithLargerThreadCache(argv);
    OpenClosedStandardDescriptors();
  }

  kbx_host::CallRequest request;
  if (options.command == "call") {
    std::string error;
    const std::vector<std::string>& words = options.operands;
    if (!kbx_host::DecodeArguments(words[0], words[1], words[2],
                                   std::vector<std::string>(words.begin() + 3, words.end()),
                                   &request, &error)) {
      return UsageError(error);
    }
  }

  const kbx_host::ServeEntry* serve = nullptr;
  if (options.command == "serve") {
    std::string error;
    serve = LoadServe(&error);
    if (serve == nullptr) {
      std::fprintf(stderr, "kbx-host: %s\n", error.c_str());
      return kExitUsage;
    }
    for (const std::string& listen : options.listen) {
      if (!serve->parse_listen_address(listen, &options.listen_host, &options.listen_port)) {
        return UsageError("\"" + listen + "\" is not ADDR:PORT");
      }
    }
    serve->block_stop_signals();
  }

  // The discovery stand-in reads the variable on every call, so it is set
  // before the module can run.
  if (options.hosts.empty()) options.hosts = OwnPrefix() + KBX_SAMPLE_HOSTS_FILE;
  if (setenv(kHostsVariable, options.hosts.c_str(), 1) != 0) {
    std::fprintf(stderr, "kbx-host: cannot set %s\n", kHostsVariable);
    return kExitUsage;
  }
  if (options.modules.empty()) options.modules.push_back(DefaultModulePath());
  std::string error;
  const std::unique_ptr<kbx_host::ModuleSet> modules =
      kbx_host::ModuleSet::Load(options.modules, &error);
  if (modules == nullptr) {
    std::fprintf(stderr, "kbx-host: %s\n", error.c_str());
    return kExitUsage;
  }

  if (options.command == "call") return Call(*modules, request);
  const kbx_host::ServedAnswers answers(*modules);
  return serve->serve(answers, options.listen_host, options.listen_port, options.quiet,
                      options.workers);
}
