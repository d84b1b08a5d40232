#include "devhost/kbx_host/module.h"

#include <dlfcn.h>
#include <json/writer.h>
#include <link.h>

#include <cstring>
#include <exception>
#include <memory>
#include <ostream>
#include <sstream>
#include <utility>

#include "devhost/webapi/dev_webapi.h"

namespace kbx_host {

namespace {

using GetAPITableFn = const QARO::APIEntry* (*)();

bool IsEnd(const QARO::APIEntry& entry) {
  return entry.api == nullptr && entry.version == 0 && entry.method == nullptr &&
         entry.handler == nullptr;
}

// A client's text in quotes, as it may stand in an answer (ClientText).
std::string Quoted(const std::string& text) { return "\"" + ClientText(text) + "\""; }

bool SameName(const QARO::APIEntry& a, const QARO::APIEntry& b) {
  return a.version == b.version && std::strcmp(a.api, b.api) == 0 &&
         std::strcmp(a.method, b.method) == 0;
}

// Returns "success" or "error CODE".
std::string OutcomeText(devhost::Response::Outcome outcome, int code) {
  return outcome == devhost::Response::Outcome::kSuccess ? "success"
                                                         : "error " + std::to_string(code);
}

// Writes `value` as compact JSON text to `out`, with this thread's writer:
// set up once per thread rather than once per answer (a writer keeps state
// while it writes, and every write starts afresh).
void WriteCompact(const Json::Value& value, std::ostream& out) {
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  writer->write(value, &out);
}

}  // namespace

void Module::DlClose::operator()(void* handle) const { dlclose(handle); }

Module::~Module() = default;

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
  std::unique_ptr<Module> module(new Module());
  // dlopen searches the library path for a name without '/'; a user naming
  // a file means the one in front of them.
  module->path_ = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW: a module with unresolved symbols fails here, not in a call.
  module->handle_.reset(dlopen(module->path_.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (module->handle_ == nullptr) {
    const char* reason = dlerror();
    *error = "cannot load module " + module->path_ + ": " +
             (reason != nullptr ? reason : "unknown error");
    return nullptr;
  }
  const std::string& name = module->path_;
  void* symbol = dlsym(module->handle_.get(), "GetAPITable");
  if (symbol == nullptr) {
    *error = "module " + name + " has no GetAPITable";
    return nullptr;
  }
  // dlsym also searches the libraries that the module links: a module that
  // fails to export its own entry point would serve theirs.
  link_map* own = nullptr;
  link_map* holder = nullptr;
  Dl_info info;
  if (dlinfo(module->handle_.get(), RTLD_DI_LINKMAP, &own) != 0 ||
      dladdr1(symbol, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 ||
      holder != own) {
    const char* found =
        holder != nullptr && holder->l_name[0] != '\0' ? holder->l_name : "another file";
    *error = name + " does not export GetAPITable; the one found belongs to " + found;
    return nullptr;
  }
  const QARO::APIEntry* table = nullptr;
  try {
    table = reinterpret_cast<GetAPITableFn>(symbol)();
  } catch (const std::exception& e) {
    *error = "module " + name + ": GetAPITable raised an exception: " + e.what();
    return nullptr;
  } catch (...) {
    *error = "module " + name + ": GetAPITable raised an exception";
    return nullptr;
  }
  if (table == nullptr) {
    *error = "module " + name + ": GetAPITable gave no table";
    return nullptr;
  }
  for (const QARO::APIEntry* entry = table; !IsEnd(*entry); ++entry) {
    if (entry->api == nullptr || entry->method == nullptr || entry->handler == nullptr) {
      *error = "module " + name + ": entry " + std::to_string(entry - table) +
               " of its API table lacks a name, method or handler";
      return nullptr;
    }
    module->entries_.push_back(*entry);
  }
  if (module->entries_.empty()) {
    *error = "module " + name + ": its API table has no entries";
    return nullptr;
  }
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
    for (const QARO::APIEntry& entry : module->entries()) {
      for (const std::unique_ptr<Module>& earlier : set->modules_) {
        for (const QARO::APIEntry& taken : earlier->entries()) {
          if (SameName(entry, taken)) {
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
  if (!api_known) {
    *answer = HostError(kErrorNotFound, "no " + api);
  } else if (!version_known) {
    *answer = HostError(kErrorNotFound, "no" + version + " of " + api);
  } else {
    *answer =
        HostError(kErrorNotFound, "no method " + Quoted(request.method) + " in " + api + version);
  }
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

void WriteAnswer(const Json::Value& answer, std::ostream& out) {
  // JsonCpp orders members by name; the wrapper is written by hand so that
  // "success" leads.
  const bool success = answer["success"].asBool();
  out << (success ? "{\"success\":true,\"data\":" : "{\"success\":false,\"error\":");
  WriteCompact(answer[success ? "data" : "error"], out);
  out << "}\n";
}

std::string AnswerLine(const Json::Value& answer) {
  std::ostringstream line;
  WriteAnswer(answer, line);
  return line.str();
}

}  // namespace kbx_host
