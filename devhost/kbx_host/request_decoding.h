// Turns the text of a request, as it comes from the command line or from a
// query string, into the API name, version, method and JSON parameters that
// a handler is called with. `kbx-host call` and `kbx-host serve` share these
// rules, so the same texts give the same request either way.
//
// Pure functions of their arguments: safe to call from any thread.
#ifndef KBX_DEVHOST_KBX_HOST_REQUEST_DECODING_H_
#define KBX_DEVHOST_KBX_HOST_REQUEST_DECODING_H_

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

namespace kbx_host {

// What one request asks for.
struct CallRequest {
  std::string api;
  int version = 0;
  std::string method;
  Json::Value params{Json::objectValue};  // parameter name -> value
};

// The deepest nesting of arrays and objects that DecodeValue decodes.
constexpr int kMaxValueDepth = 1000;

// Returns the parameter value that `text` stands for: the JSON value when
// `text` is one complete JSON text (so "2" is a number, "\"2\"" a string,
// "null" null), else `text` itself as a string. A text that holds a NUL byte
// or nests deeper than kMaxValueDepth stays a string too.
Json::Value DecodeValue(const std::string& text);

// Parses a decimal API version (optional sign, digits only, within int).
// Returns false and leaves `version` untouched for any other text.
bool ParseVersion(const std::string& text, int* version);

// Adds the parameter `name` with the value that `text` stands for to
// `params`. Returns false with a message in `error`, and leaves `params`
// untouched, when the name is empty or already present.
bool AddParam(const std::string& name, const std::string& text, Json::Value* params,
              std::string* error);

// Adds a command-line parameter "NAME=VALUE" (split at the first '=') to
// `params`. Returns false with a message in `error`, and leaves `params`
// untouched, when there is no '=' or AddParam refuses it.
bool AddAssignment(const std::string& assignment, Json::Value* params, std::string* error);

// Builds `request` from the words of `kbx-host call API VERSION METHOD
// NAME=VALUE...`. Returns false with a message in `error` when the version
// is not an integer or a parameter is refused (see AddAssignment).
bool DecodeArguments(const std::string& api, const std::string& version, const std::string& method,
                     const std::vector<std::string>& assignments, CallRequest* request,
                     std::string* error);

// Splits the query string of a request target (what follows the '?') into
// its pairs, exactly as sent: every "NAME=VALUE" between two '&' in order,
// split at the first '=', with repeated and empty names kept. A piece
// without '=' is a name with an empty value; an empty piece is skipped.
// Names and values are URL-decoded: '+' is a space, "%XX" the byte with the
// hex value XX, and a '%' not followed by two hex digits stands for itself.
std::multimap<std::string, std::string> ParseQuery(const std::string& query);

// Builds `request` from the decoded pairs of a query string: "api",
// "version" and "method" name the entry, every other pair is a parameter.
// Returns false with a message in `error` when one of the three is missing
// or repeated, the version is not an integer or a parameter is refused.
bool DecodeQuery(const std::multimap<std::string, std::string>& query, CallRequest* request,
                 std::string* error);

// Returns a client's `text` as it may stand in a message of an answer:
// valid UTF-8 kept, and every byte that is not part of a valid UTF-8
// sequence, and every '\\', written as the four characters \xNN, so that a
// JSON writer keeps the whole message (it would otherwise take an
// unfinished sequence and the character after it as one).
std::string ClientText(const std::string& text);

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_REQUEST_DECODING_H_
