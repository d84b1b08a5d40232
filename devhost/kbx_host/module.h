// A web API module loaded as the appliance's framework loads one: dlopen,
// GetAPITable, the entries up to the empty one; then calls dispatched by API
// name, version and method to the entry's handler, with a request and a
// response of the framework stand-in.
//
// A loaded Module is never changed: Call may run on any number of threads at
// once, as far as the module's handlers allow it.
#ifndef KBX_DEVHOST_KBX_HOST_MODULE_H_
#define KBX_DEVHOST_KBX_HOST_MODULE_H_

#include <json/value.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "devhost/kbx_host/request_decoding.h"
#include "host/qaro_webapi.h"

namespace kbx_host {

// Error codes that the host itself answers with. They lie apart from the
// codes of the modules (101, 114, 401, 402, 403, 600 and the codes of the
// error details).
constexpr int kErrorNotFound = 102;      // no such API, version or method
constexpr int kErrorNoOutcome = 103;     // the handler set no outcome
constexpr int kErrorHandlerThrew = 104;  // the handler raised an exception

class Module {
 public:
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  // Loads the module at `path` and reads its table. Returns null with a
  // one-line message in `error` when the file cannot be loaded, has no
  // GetAPITable, gives no table, a table without entries, or an entry with
  // a null name, method or handler.
  static std::unique_ptr<Module> Load(const std::string& path, std::string* error);

  // Answers one request in the wire shape of devhost::Response::ToWire: the
  // handler's outcome, or an error of the host's own (kError*) with a
  // "message" when there is no such entry or the handler gave no answer.
  Json::Value Call(const CallRequest& request) const;

 private:
  struct DlClose {
    void operator()(void* handle) const;
  };

  Module() = default;

  // Returns the entry of the request, or null with the host's error answer
  // in `answer`.
  const QARO::APIEntry* Find(const CallRequest& request, Json::Value* answer) const;

  std::unique_ptr<void, DlClose> handle_;
  std::vector<QARO::APIEntry> entries_;
};

// Returns the host's error answer {"success":false,"error":{"code":code,
// "message":message}}.
Json::Value HostError(int code, const std::string& message);

// Writes `answer` to `out` as one line of compact JSON ending in '\n',
// "success" first, then "data" or "error".
void WriteAnswer(const Json::Value& answer, std::ostream& out);

// Returns the line that WriteAnswer writes.
std::string AnswerLine(const Json::Value& answer);

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_MODULE_H_
