#include "devhost/kbx_host/request_decoding.h"

#include <json/reader.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <utility>

#include "module_reading/escaped_text.h"

namespace kbx_host {

namespace {

// Returns this thread's reader of parameter values: plain JSON only (no
// comments, no single quotes, nothing after the value), but any value at
// the root, so that numbers and strings decode too. Set up once per thread:
// a reader keeps state while it parses, and every parse starts afresh.
Json::CharReader& ValueReader() {
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = false;
    builder["strictRoot"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowSingleQuotes"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["allowSpecialFloats"] = false;
    builder["stackLimit"] = kMaxValueDepth;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return *reader;
}

}  // namespace

Json::Value DecodeValue(const std::string& text) {
  // No JSON text holds a NUL byte (inside a string it must be escaped), but
  // the reader takes one as the end of the text and would decode what comes
  // before it.
  if (text.empty() || text.find('\0') != std::string::npos) return Json::Value(text);
  Json::Value value;
  try {
    // No text of the errors: most values that are not JSON are plain words,
    // and the reader would write a message for each.
    if (ValueReader().parse(text.data(), text.data() + text.size(), &value, nullptr)) return value;
  } catch (const Json::Exception&) {
    // Nested deeper than kMaxValueDepth: the reader throws.
  }
  return Json::Value(text);
}

bool ParseVersion(const std::string& text, int* version) {
  std::size_t digits = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (digits == text.size()) return false;
  for (std::size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  errno = 0;
  const long parsed = std::strtol(text.c_str(), nullptr, 10);
  if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
  *version = static_cast<int>(parsed);
  return true;
}

bool AddParam(const std::string& name, const std::string& text, Json::Value* params,
              std::string* error) {
  if (name.empty()) {
    *error = "a parameter without a name";
    return false;
  }
  if (params->isMember(name)) {
    *error = "the parameter \"" + name + "\" is given twice";
    return false;
  }
  (*params)[name] = DecodeValue(text);
  return true;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UrlDecode(const std::string& text, std::size_t begin, std::size_t end) {
  std::string decoded;
  decoded.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%' && i + 2 < end && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// Starts `decoded` with the entry that a request names. Returns false with a
// message in `error` when the version is not an integer.
bool DecodeEntry(const std::string& api, const std::string& version, const std::string& method,
                 CallRequest* decoded, std::string* error) {
  decoded->api = api;
  decoded->method = method;
  if (!ParseVersion(version, &decoded->version)) {
    *error = "the version \"" + version + "\" is not an integer";
    return false;
  }
  return true;
}

}  // namespace

bool AddAssignment(const std::string& assignment, Json::Value* params, std::string* error) {
  const std::size_t equals = assignment.find('=');
  if (equals == std::string::npos) {
    *error = "\"" + assignment + "\" is not NAME=VALUE";
    return false;
  }
  return AddParam(assignment.substr(0, equals), assignment.substr(equals + 1), params, error);
}

bool DecodeArguments(const std::string& api, const std::string& version, const std::string& method,
                     const std::vector<std::string>& assignments, CallRequest* request,
                     std::string* error) {
  CallRequest decoded;
  if (!DecodeEntry(api, version, method, &decoded, error)) return false;
  for (const std::string& assignment : assignments) {
    if (!AddAssignment(assignment, &decoded.params, error)) return false;
  }
  *request = std::move(decoded);
  return true;
}

std::multimap<std::string, std::string> ParseQuery(const std::string& query) {
  std::multimap<std::string, std::string> pairs;
  std::size_t begin = 0;
  while (begin <= query.size()) {
    std::size_t end = query.find('&', begin);
    if (end == std::string::npos) end = query.size();
    if (end > begin) {
      std::size_t equals = query.find('=', begin);
      if (equals == std::string::npos || equals > end) equals = end;
      pairs.emplace(UrlDecode(query, begin, equals),
                    equals < end ? UrlDecode(query, equals + 1, end) : std::string());
    }
    begin = end + 1;
  }
  return pairs;
}

bool DecodeQuery(const std::multimap<std::string, std::string>& query, CallRequest* request,
                 std::string* error) {
  static const char* const kEntryKeys[] = {"api", "version", "method"};
  std::string entry[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const auto found = query.equal_range(kEntryKeys[i]);
    const auto count = std::distance(found.first, found.second);
    if (count != 1) {
      *error = std::string("the query ") + (count == 0 ? "lacks" : "repeats") + " \"" +
               kEntryKeys[i] + "\"";
      return false;
    }
    entry[i] = found.first->second;
  }
  CallRequest decoded;
  if (!DecodeEntry(entry[0], entry[1], entry[2], &decoded, error)) return false;
  for (const auto& pair : query) {
    if (std::find(std::begin(kEntryKeys), std::end(kEntryKeys), pair.first) !=
        std::end(kEntryKeys)) {
      continue;
    }
    if (!AddParam(pair.first, pair.second, &decoded.params, error)) return false;
  }
  *request = std::move(decoded);
  return true;
}

std::string ClientText(const std::string& text) { return kbx_reading::EscapedText(text); }

}  // namespace kbx_host
