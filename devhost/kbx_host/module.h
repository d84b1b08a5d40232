// Web API modules loaded as the appliance's framework loads them: dlopen,
// GetAPITable, the entries up to the empty one; then calls dispatched by API
// name, version and method over the tables of all of them to the entry's
// handler, with a request and a response of the framework stand-in.
//
// A loaded ModuleSet is never changed: Call may run on any number of threads
// at once, as far as the modules' handlers allow it.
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
constexpr int kErrorNotFound = 102;       // no such API, version or method
constexpr int kErrorNoOutcome = 103;      // the handler set no outcome
constexpr int kErrorHandlerThrew = 104;   // the handler raised an exception
constexpr int kErrorSecondOutcome = 105;  // the handler set more than one outcome

// One module file, loaded, with the entries of its table.
class Module {
 public:
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  // Loads the module at `path` (a name without '/' is a file of the current
  // directory) and reads its table. Returns null with a one-line message in
  // `error` when the file cannot be loaded, defines no GetAPITable of its own
  // (one found only in a library that it links does not count), its
  // GetAPITable raises an exception or gives no table, the table has no
  // entries, or an entry has a null name, method or handler.
  static std::unique_ptr<Module> Load(const std::string& path, std::string* error);

  // The path that the module was loaded from.
  const std::string& path() const { return path_; }
  // The loader's handle of the file: the same for every path to one file.
  const void* handle() const { return handle_.get(); }
  // The entries of its table, without the empty one that ends it.
  const std::vector<QARO::APIEntry>& entries() const { return entries_; }

 private:
  struct DlClose {
    void operator()(void* handle) const;
  };

  Module() = default;

  std::unique_ptr<void, DlClose> handle_;
  std::string path_;
  std::vector<QARO::APIEntry> entries_;
};

// The modules of one run of the host, in the order they were given.
class ModuleSet {
 public:
  ModuleSet(const ModuleSet&) = delete;
  ModuleSet& operator=(const ModuleSet&) = delete;
  ~ModuleSet();

  // Loads the modules at `paths` in order (see Module::Load). Returns null
  // with a one-line message in `error` when one cannot be loaded, when one
  // file is given twice, or when two of them declare the same API name,
  // version and method; the message names the files.
  static std::unique_ptr<ModuleSet> Load(const std::vector<std::string>& paths, std::string* error);

  // Answers one request in the wire shape of devhost::Response::ToWire: the
  // handler's outcome, or an error of the host's own (kError*) with a
  // "message" when there is no such entry or the handler did not give
  // exactly one answer.
  Json::Value Call(const CallRequest& request) const;

 private:
  ModuleSet() = default;

  // Returns the entry of the request, or null with the host's error answer
  // in `answer`.
  const QARO::APIEntry* Find(const CallRequest& request, Json::Value* answer) const;

  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<QARO::APIEntry> entries_;  // of all modules, in their order
};

// Returns the host's error answer {"success":false,"error":{"code":code,
// "message":message}}.
Json::Value HostError(int code, const std::string& message);

// Returns the HTTP status that `serve` gives `answer` (an answer of
// ModuleSet::Call): 500 for the host's kErrorSecondOutcome, where the handler
// broke the rule of one outcome per call, else 200, error answers included.
int HttpStatus(const Json::Value& answer);

// Writes `answer` to `out` as one line of compact JSON ending in '\n',
// "success" first, then "data" or "error".
void WriteAnswer(const Json::Value& answer, std::ostream& out);

// Returns the line that WriteAnswer writes.
std::string AnswerLine(const Json::Value& answer);

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_MODULE_H_
