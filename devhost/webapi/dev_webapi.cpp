#include "devhost/webapi/dev_webapi.h"

#include <string>
#include <utility>

#include "devhost/webapi/stderr_line.h"

// The framework's own classes: a module only ever receives a devhost::Request
// or devhost::Response through them, so the members reach the derived object.

Json::Value QARO::APIRequest::GetParam(const std::string& name, const Json::Value& default_value) {
  return static_cast<const devhost::Request*>(this)->Lookup(name, default_value);
}

void QARO::APIResponse::SetSuccess(const Json::Value& data) {
  static_cast<devhost::Response*>(this)->Record(devhost::Response::Outcome::kSuccess, 0, data);
}

void QARO::APIResponse::SetError(int code, const Json::Value& detail) {
  static_cast<devhost::Response*>(this)->Record(devhost::Response::Outcome::kError, code, detail);
}

namespace devhost {

Request::Request() : params_(Json::objectValue) {}

Request::Request(Json::Value params) : params_(std::move(params)) {
  // Null becomes an empty object; a value of another kind is kept as given, and Lookup answers
  // from it only if it is an object.
  if (params_.isNull()) params_ = Json::Value(Json::objectValue);
}

Request::~Request() = default;

void Request::Set(const std::string& name, const Json::Value& value) { params_[name] = value; }

Json::Value Request::Lookup(const std::string& name, const Json::Value& default_value) const {
  if (params_.isObject()) {
    // A member stored as null is still found, so the caller gets null and not the default.
    const Json::Value* found = params_.find(name.data(), name.data() + name.size());
    if (found != nullptr) return *found;
  }
  return default_value;
}

Response::Response()
    : outcome_(Outcome::kNone),
      error_code_(0),
      refused_(0),
      refused_outcome_(Outcome::kNone),
      refused_code_(0) {}

Response::~Response() = default;

void Response::Record(Outcome outcome, int code, const Json::Value& value) {
  if (outcome_ != Outcome::kNone) {
    if (refused_++ == 0) {
      refused_outcome_ = outcome;
      refused_code_ = outcome == Outcome::kError ? code : 0;
    }
    // Never waits for stderr: a host whose stderr is a pipe nobody reads
    // still gets its answer.
    WriteStderrLine(std::string("devhost: a second outcome of one call was refused (") +
                    (outcome == Outcome::kSuccess ? "success" : "error") + " after " +
                    (outcome_ == Outcome::kSuccess ? "success" : "error") + ")");
    return;
  }
  if (outcome == Outcome::kSuccess) {
    data_ = value;
  } else {
    error_code_ = code;
    error_detail_ = value;
  }
  outcome_ = outcome;
}

namespace {

// The wire shape of an outcome; see Response::ToWire.
Json::Value WireOf(Response::Outcome outcome, Json::Value data, int code, Json::Value detail) {
  Json::Value wire;
  switch (outcome) {
    case Response::Outcome::kNone:
      break;
    case Response::Outcome::kSuccess:
      wire["success"] = true;
      wire["data"] = std::move(data);
      break;
    case Response::Outcome::kError: {
      wire["success"] = false;
      Json::Value& error = wire["error"];
      if (detail.isObject()) {
        // With code 402, the detail {"code":7,"line":12} ends as {"code":402,"line":12}.
        for (const std::string& member : detail.getMemberNames()) {
          error[member] = detail[member];
        }
      } else if (!detail.isNull()) {
        error["detail"] = detail;
      }
      // Written after the detail, so that a detail member named "code"
      // cannot hide the code of the call.
      error["code"] = code;
      break;
    }
  }
  return wire;
}

}  // namespace

Json::Value Response::ToWire() const& {
  return WireOf(outcome_, data_, error_code_, error_detail_);
}

// Moves out only the data and detail, so read data() or error_detail() beforehand; the outcome and
// error code stay.
Json::Value Response::ToWire() && {
  return WireOf(outcome_, std::move(data_), error_code_, std::move(error_detail_));
}

}  // namespace devhost
