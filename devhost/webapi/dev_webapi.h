// The development stand-in of the host web API framework: requests whose
// parameters are held in a JSON object, and responses that record the one
// outcome of a call.
//
// A response records exactly one outcome. A second SetSuccess or SetError is
// refused: the first outcome stays, the refusal is counted, the kind and code
// of the first refused one are kept and a line is written to stderr (without
// waiting for it: stderr_line.h), so that tests can insist on refused() == 0
// and a host can say what was refused.
//
// One request and one response serve one call on one thread.
#ifndef KBX_DEVHOST_WEBAPI_DEV_WEBAPI_H_
#define KBX_DEVHOST_WEBAPI_DEV_WEBAPI_H_

#include <json/value.h>

#include <string>

#include "host/qaro_webapi.h"

namespace devhost {

class Request : public QARO::APIRequest {
 public:
  // Makes a request without parameters.
  Request();
  // Makes a request with the members of `params` (a JSON object, or null for
  // none) as its parameters.
  explicit Request(Json::Value params);
  ~Request();

  // Sets the parameter `name` to `value`.
  void Set(const std::string& name, const Json::Value& value);

  // Returns the parameter `name`, or a copy of `default_value` when absent.
  Json::Value Lookup(const std::string& name, const Json::Value& default_value) const;

  const Json::Value& params() const { return params_; }

 private:
  Json::Value params_;
};

class Response : public QARO::APIResponse {
 public:
  enum class Outcome { kNone, kSuccess, kError };

  Response();
  ~Response();

  // Records the first outcome of the call; refuses and counts any later one.
  void Record(Outcome outcome, int code, const Json::Value& value);

  Outcome outcome() const { return outcome_; }
  // The data of a success.
  const Json::Value& data() const { return data_; }
  // The code and detail of an error.
  int error_code() const { return error_code_; }
  const Json::Value& error_detail() const { return error_detail_; }
  // How many outcomes after the first were refused.
  int refused() const { return refused_; }
  // The kind of the first refused outcome (kNone when none was refused), and
  // its code when it is an error.
  Outcome refused_outcome() const { return refused_outcome_; }
  int refused_code() const { return refused_code_; }

  // Returns the outcome as the development host puts it on the wire:
  // {"success":true,"data":...}, or {"success":false,"error":{"code":N}} with
  // the detail's members merged under "error" when the detail is an object
  // (its own "code" member, if any, gives way to the code of the call) and a
  // non-object detail under "error"."detail". A call without an outcome gives
  // null.
  Json::Value ToWire() const&;
  // The same, with the data or the detail moved into the answer instead of
  // copied, for a host that is done with the response.
  Json::Value ToWire() &&;

 private:
  Outcome outcome_;
  Json::Value data_;
  int error_code_;
  Json::Value error_detail_;
  int refused_;
  Outcome refused_outcome_;
  int refused_code_;
};

}  // namespace devhost

#endif  // KBX_DEVHOST_WEBAPI_DEV_WEBAPI_H_
