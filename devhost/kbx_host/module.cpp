#include "devhost/kbx_host/module.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <ostream>
#include <utility>

#include "devhost/kbx_host/json_text.h"
#include "devhost/webapi/dev_webapi.h"
#include "module_reading/module_file.h"
#include "module_reading/table_reader.h"

namespace kbx_host {

namespace {

// A client's text in quotes, as it may stand in an answer (ClientText).
std::string Quoted(const std::string& text) { return "\"" + ClientText(text) + "\""; }

// Returns "success" or "error CODE".
std::string OutcomeText(devhost::Response::Outcome outcome, int code) {
  return outcome == devhost::Response::Outcome::kSuccess ? "success"
                                                         : "error " + std::to_string(code);
}

// Checks the file at `path` as kbx-check reads it before the loader sees
// it: a file cut short, no regular file, or a file of another machine is
// refused with a line rather than handed to dlopen (which would map a cut
// file and die of SIGBUS on its first page past the end).
bool CheckFile(const std::string& path, std::string* error) {
  kbx_reading::ModuleFile file;
  std::string reason;
  if (!kbx_reading::ReadModuleFile(path, &file, &reason)) {
    *error = "cannot load module " + path + ": " + reason;
    return false;
  }
  if (!file.is_elf) {
    *error = "cannot load module " + path + ": not an ELF file (no shared object)";
    return false;
  }
  static kbx_reading::ModuleFile own;
  static const bool own_known = kbx_reading::ReadOwnHeader(&own);
  if (own_known && !kbx_reading::SameMachine(file, own)) {
    *error = "cannot load module " + path + ": it is a file for " + kbx_reading::MachineName(file) +
             ", not for this machine (" + kbx_reading::MachineName(own) + ")";
    return false;
  }
  return true;
}

// While a module is loaded and its table read, a crash in its code ends
// kbx-host with status 2 and one line naming the file, not with the
// signal's own death.
class CrashReport {
 public:
  explicit CrashReport(const std::string& path) {
    const std::string line =
        "kbx-host: cannot load module " + path +
        ": it crashed while it was loaded or while its table was read (signal ";
    const std::size_t length = std::min(line.size(), sizeof message_ - 1);
    std::memcpy(message_, line.data(), length);
    message_length_ = length;
    stack_t stack{};
    stack.ss_sp = alternate_stack_;
    stack.ss_size = sizeof alternate_stack_;
    sigaltstack(&stack, &old_stack_);
    struct sigaction action {};
    action.sa_handler = Report;
    action.sa_flags = static_cast<int>(SA_ONSTACK | SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &old_[i]);
  }
  ~CrashReport() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &old_[i], nullptr);
    sigaltstack(&old_stack_, nullptr);
  }
  CrashReport(const CrashReport&) = delete;
  CrashReport& operator=(const CrashReport&) = delete;

 private:
  static constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

  // Async-signal-safe: write and _exit alone.
  static void Report(int signal) {
    const char* name = signal == SIGSEGV  ? "SIGSEGV)\n"
                       : signal == SIGBUS ? "SIGBUS)\n"
                       : signal == SIGILL ? "SIGILL)\n"
                       : signal == SIGFPE ? "SIGFPE)\n"
                                          : "SIGABRT)\n";
    if (write(STDERR_FILENO, message_, message_length_) >= 0) {
      if (write(STDERR_FILENO, name, std::strlen(name)) < 0) _exit(2);
    }
    _exit(2);
  }

  static char message_[1024];
  static std::size_t message_length_;
  static char alternate_stack_[64 * 1024];
  stack_t old_stack_{};
  std::array<struct sigaction, kSignals.size()> old_{};
};

char CrashReport::message_[1024];
std::size_t CrashReport::message_length_ = 0;
char CrashReport::alternate_stack_[64 * 1024];

}  // namespace

void Module::DlClose::operator()(void* handle) const { dlclose(handle); }

Module::~Module() = default;

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
  std::unique_ptr<Module> module(new Module());
  module->path_ = kbx_reading::ModuleFilePath(path);
  if (!CheckFile(module->path_, error)) return nullptr;
  const CrashReport report(module->path_);
  module->handle_.reset(kbx_reading::ReadModuleTable(path, &module->entries_, error));
  if (module->handle_ == nullptr) return nullptr;
  return module;
}

ModuleSet::~ModuleSet() {
  // Unloaded in the reverse order of loading, as a process ends.
  while (!modules_.empty()) modules_.pop_back();
}

std::unique_ptr<ModuleSet> ModuleSet::Load(const std::vector<std::string>& paths,
                                           std::string* error) {
  std::unique_ptr<ModuleSet> set(new ModuleSet());
  for (const std::string& path : paths) {
    std::unique_ptr<Module> module = Module::Load(path, error);
    if (module == nullptr) return nullptr;
    // dlopen hands out the same handle for a file loaded twice, under any
    // path that leads to it.
    for (const std::unique_ptr<Module>& earlier : set->modules_) {
      if (earlier->handle() == module->handle()) {
        *error =
            earlier->path() == module->path()
                ? "module " + module->path() + " is given twice"
                : "module " + module->path() + " is given twice (also as " + earlier->path() + ")";
        return nullptr;
      }
    }
    // One table declaring a name twice is refused by the table reader,
    // as kbx-check refuses it.
    for (const QARO::APIEntry& entry : module->entries()) {
      for (const std::unique_ptr<Module>& earlier : set->modules_) {
        for (const QARO::APIEntry& taken : earlier->entries()) {
          if (kbx_reading::SameName(entry, taken)) {
            *error = "API " + Quoted(entry.api) + " version " + std::to_string(entry.version) +
                     " method " + Quoted(entry.method) + " is declared by both " + earlier->path() +
                     " and " + module->path();
            return nullptr;
          }
        }
      }
    }
    set->entries_.insert(set->entries_.end(), module->entries().begin(), module->entries().end());
    set->modules_.push_back(std::move(module));
  }
  return set;
}

const QARO::APIEntry* ModuleSet::Find(const CallRequest& request, Json::Value* answer) const {
  bool api_known = false;
  bool version_known = false;
  for (const QARO::APIEntry& entry : entries_) {
    if (request.api != entry.api) continue;
    api_known = true;
    if (request.version != entry.version) continue;
    version_known = true;
    if (request.method == entry.method) return &entry;
  }
  const std::string api = "API " + Quoted(request.api);
  const std::string version = " version " + std::to_string(request.version);
  std::string message;
  if (!api_known) {
    message = "no " + api;
  } else if (!version_known) {
    message = "no" + version + " of " + api;
  } else {
    message = "no method " + Quoted(request.method) + " in " + api + version;
  }
  // What is there, so that a caller sees the name it meant.
  message += "; loaded:";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const QARO::APIEntry& entry = entries_[i];
    message += std::string(i == 0 ? " " : ", ") + Quoted(entry.api) + " " +
               std::to_string(entry.version) + " " + Quoted(entry.method);
  }
  *answer = HostError(kErrorNotFound, message);
  return nullptr;
}

Json::Value ModuleSet::Call(const CallRequest& request) const {
  Json::Value answer;
  const QARO::APIEntry* entry = Find(request, &answer);
  if (entry == nullptr) return answer;

  devhost::Request api_request(request.params);
  devhost::Response api_response;
  // The contract lets a handler's exceptions pass to the host; one request
  // must not take the host down with it.
  try {
    entry->handler(&api_request, &api_response);
  } catch (const std::exception& e) {
    return HostError(kErrorHandlerThrew,
                     std::string("the handler raised an exception: ") + e.what());
  } catch (...) {
    return HostError(kErrorHandlerThrew, "the handler raised an exception");
  }
  if (api_response.outcome() == devhost::Response::Outcome::kNone) {
    return HostError(kErrorNoOutcome, "the handler set no outcome");
  }
  if (api_response.refused() > 0) {
    return HostError(kErrorSecondOutcome,
                     "the handler set a second outcome (" +
                         OutcomeText(api_response.refused_outcome(), api_response.refused_code()) +
                         ") after its first (" +
                         OutcomeText(api_response.outcome(), api_response.error_code()) + ")");
  }
  return std::move(api_response).ToWire();
}

Json::Value HostError(int code, const std::string& message) {
  Json::Value answer;
  answer["success"] = false;
  answer["error"]["code"] = code;
  answer["error"]["message"] = message;
  return answer;
}

int HttpStatus(const Json::Value& answer) {
  return !answer["success"].asBool() && answer["error"]["code"] == kErrorSecondOutcome ? 500 : 200;
}

namespace {

// The text of the wrapper that leads an answer: JsonCpp orders members by
// name, so it is written by hand so that "success" comes first.
const char* AnswerHead(bool success) {
  return success ? "{\"success\":true,\"data\":" : "{\"success\":false,\"error\":";
}

}  // namespace

void WriteAnswer(const Json::Value& answer, std::ostream& out) {
  const bool success = answer["success"].asBool();
  out << AnswerHead(success);
  WriteJsonText(answer[success ? "data" : "error"], out);
  out << "}\n";
}

std::string AnswerLine(const Json::Value& answer) {
  const bool success = answer["success"].asBool();
  std::string line = AnswerHead(success);
  AppendJsonText(answer[success ? "data" : "error"], &line);
  line += "}\n";
  return line;
}

}  // namespace kbx_host
