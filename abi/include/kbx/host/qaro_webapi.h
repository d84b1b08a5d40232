// The host web API framework as a module sees it: the request and response of
// one call, the entry type of the API table that a module hands the host, and
// the module's entry point GetAPITable, which every module defines.
//
// The framework owns both objects and outlives every handler call. A handler
// may call these members from whatever thread the host runs it on; one request
// and one response belong to one call and are never shared between calls.
#ifndef KBX_HOST_QARO_WEBAPI_H_
#define KBX_HOST_QARO_WEBAPI_H_

#include <json/value.h>

#include <string>

namespace QARO {

// The parameters of one API call. Only the framework makes requests.
class APIRequest {
 public:
  APIRequest(const APIRequest&) = delete;
  APIRequest& operator=(const APIRequest&) = delete;

  // Returns the parameter `name` as the caller sent it, or a copy of
  // `default_value` when the request has no such parameter.
  Json::Value GetParam(const std::string& name, const Json::Value& default_value);

 protected:
  APIRequest() = default;
  ~APIRequest() = default;
};

// The outcome of one API call. Only the framework makes responses.
class APIResponse {
 public:
  APIResponse(const APIResponse&) = delete;
  APIResponse& operator=(const APIResponse&) = delete;

  // Makes the call succeed, answering with a copy of `data`.
  void SetSuccess(const Json::Value& data);

  // Makes the call fail with `code`; `detail` (null, or an error detail
  // object) is copied.
  void SetError(int code, const Json::Value& detail);

 protected:
  APIResponse() = default;
  ~APIResponse() = default;
};

// A handler answers one call by setting its outcome on the response.
using APIHandler = void (*)(APIRequest* request, APIResponse* response);

// One entry of a module's API table. A table is an array of entries ended by
// an entry whose fields are all null or zero. On a 32-bit target every field
// is one 32-bit word.
struct APIEntry {
  const char* api;
  int version;
  const char* method;
  APIHandler handler;
};

}  // namespace QARO

// QARO_MODULE_EXPORT marks what a module hands the framework. Modules are
// built with hidden visibility (-fvisibility=hidden), so only what carries
// this mark is found by the framework's dlsym.
#define QARO_MODULE_EXPORT __attribute__((visibility("default")))

extern "C" {

// Returns the module's API table: the address of its first entry, the same
// on every call. The framework looks it up by this plain name. A module's
// definition inherits C linkage and default visibility from this declaration
// even where it omits them; a definition with another signature does not
// compile.
QARO_MODULE_EXPORT const QARO::APIEntry* GetAPITable(void);

}  // extern "C"

#endif  // KBX_HOST_QARO_WEBAPI_H_
