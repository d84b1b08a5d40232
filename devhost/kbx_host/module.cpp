#include "devhost/kbx_host/module.h"

#include <dlfcn.h>
#include <json/writer.h>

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

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Writes `value` as compact JSON text to `out`.
void WriteCompact(const Json::Value& value, std::ostream& out) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  writer->write(value, &out);
}

}  // namespace

void Module::DlClose::operator()(void* handle) const { dlclose(handle); }

Module::~Module() = default;

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
  std::unique_ptr<Module> module(new Module());
  // RTLD_NOW: a module with unresolved symbols fails here, not in a call.
  module->handle_.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (module->handle_ == nullptr) {
    const char* reason = dlerror();
    *error = "cannot load module " + path + ": " + (reason != nullptr ? reason : "unknown error");
    return nullptr;
  }
  void* symbol = dlsym(module->handle_.get(), "GetAPITable");
  if (symbol == nullptr) {
    *error = "module " + path + " has no GetAPITable";
    return nullptr;
  }
  const QARO::APIEntry* table = reinterpret_cast<GetAPITableFn>(symbol)();
  if (table == nullptr) {
    *error = "module " + path + ": GetAPITable gave no table";
    return nullptr;
  }
  for (const QARO::APIEntry* entry = table; !IsEnd(*entry); ++entry) {
    if (entry->api == nullptr || entry->method == nullptr || entry->handler == nullptr) {
      *error = "module " + path + ": entry " + std::to_string(entry - table) +
               " of its API table lacks a name, method or handler";
      return nullptr;
    }
    module->entries_.push_back(*entry);
  }
  if (module->entries_.empty()) {
    *error = "module " + path + ": its API table has no entries";
    return nullptr;
  }
  return module;
}

const QARO::APIEntry* Module::Find(const CallRequest& request, Json::Value* answer) const {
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

Json::Value Module::Call(const CallRequest& request) const {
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
  return std::move(api_response).ToWire();
}

Json::Value HostError(int code, const std::string& message) {
  Json::Value answer;
  answer["success"] = false;
  answer["error"]["code"] = code;
  answer["error"]["message"] = message;
  return answer;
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
