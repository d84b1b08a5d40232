// The host web API framework as a module sees it: the request and response of
// one call, and the entry type of the API table that a module hands the host.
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

#endif  // KBX_HOST_QARO_WEBAPI_H_
