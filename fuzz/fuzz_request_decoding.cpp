// Fuzzes the development host's request decoding over arbitrary bytes (NULs,
// % escapes and invalid UTF-8 included). The input is taken three ways:
//   - as one parameter text: DecodeValue must give the JSON value of a
//     complete JSON text and the text itself as a string otherwise (checked
//     by quoting, extending and cutting the text), and ParseVersion must
//     accept exactly the decimal ints, leaving its output untouched else;
//   - as the words of `kbx-host call` split at newlines: DecodeArguments,
//     AddAssignment and AddParam must add each new name with its decoded
//     value, refuse an empty or repeated name, and change nothing on refusal;
//   - as a raw query string: ParseQuery must split and %-decode it like a
//     plain reference, keeping every pair, and DecodeQuery must give the
//     request those pairs stand for, or refuse the query leaving the request
//     untouched.
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "devhost/kbx_host/request_decoding.h"
#include "fuzz/fuzz_support.h"

namespace {

using kbx_fuzz::Check;
using kbx_host::CallRequest;

// Returns `text` as a JSON string text: quotes, backslashes and control
// characters escaped, every other byte as it is.
std::string Quote(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Returns the value of `text` by JsonCpp's lenient defaults (comments and
// trailing text allowed), or null when it reads none.
Json::Value ReadLeniently(const std::string& text) {
  static Json::CharReader* const reader = Json::CharReaderBuilder().newCharReader();
  Json::Value value;
  std::string errors;
  try {
    if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return value;
  } catch (const Json::Exception&) {
  }
  return Json::Value();
}

// Returns the JSON text of `value`, with every byte of its strings kept as it
// is, so that texts that are no UTF-8 come back the same.
std::string JsonText(const Json::Value& value) {
  static Json::StreamWriter* const writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["precision"] = 17;
    builder["emitUTF8"] = true;
    return builder.newStreamWriter();
  }();
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

bool IsTextItself(const Json::Value& value, const std::string& text) {
  return value.isString() && value.asString() == text;
}

void CheckDecodeValue(const std::string& text) {
  const Json::Value value = kbx_host::DecodeValue(text);
  Check(kbx_host::DecodeValue(Quote(text)) == Json::Value(text),
        "a quoted text decodes to the text as a string");
  if (IsTextItself(value, text)) return;  // taken as no complete JSON text

  // A JSON value: the text must be one complete JSON text.
  Check(!text.empty(), "an empty text stays a string");
  Check(ReadLeniently(text) == value, "a decoded value is the value of the text");
  Check(kbx_host::DecodeValue(JsonText(value)) == value,
        "a decoded value decodes again from its JSON text");
  const std::string extended = text + " x";
  Check(IsTextItself(kbx_host::DecodeValue(extended), extended),
        "a JSON text followed by more text stays a string");
  if (value.isArray() || value.isObject() || value.isString()) {
    const std::size_t last = text.find_last_not_of(" \t\n\r");
    const std::string cut = text.substr(0, last);
    Check(IsTextItself(kbx_host::DecodeValue(cut), cut),
          "a JSON text without its closing delimiter stays a string");
  }
}

// Returns whether `text` is a decimal int (optional sign, digits only,
// within int), and its value in `value`.
bool ReferenceVersion(const std::string& text, int* value) {
  std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i == text.size()) return false;
  const bool negative = text[0] == '-';
  long long magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > 1LL + INT_MAX) return false;
  }
  const long long signed_value = negative ? -magnitude : magnitude;
  if (signed_value < INT_MIN || signed_value > INT_MAX) return false;
  *value = static_cast<int>(signed_value);
  return true;
}

void CheckParseVersion(const std::string& text) {
  constexpr int kUntouched = 0x5eed;
  int want = kUntouched;
  const bool valid = ReferenceVersion(text, &want);
  int version = kUntouched;
  Check(kbx_host::ParseVersion(text, &version) == valid, "ParseVersion accepts exactly ints");
  Check(version == (valid ? want : kUntouched), "ParseVersion gives the int or leaves it");
}

// Adds `name` = `text` to `params` with AddParam and checks the outcome
// against what `params` held before.
bool CheckAddParam(const std::string& name, const std::string& text, Json::Value* params) {
  const Json::Value before = *params;
  std::string error;
  const bool added = kbx_host::AddParam(name, text, params, &error);
  Check(added == (!name.empty() && !before.isMember(name)),
        "AddParam refuses exactly an empty or repeated name");
  if (!added) {
    Check(*params == before, "a refused parameter leaves the parameters untouched");
    Check(!error.empty(), "a refused parameter says why");
    return false;
  }
  Check(params->size() == before.size() + 1, "AddParam adds one member");
  Check((*params)[name] == kbx_host::DecodeValue(text), "AddParam adds the decoded value");
  for (const std::string& member : before.getMemberNames()) {
    Check((*params)[member] == before[member], "AddParam keeps the other members");
  }
  return true;
}

// The command-line words: the input split at each newline.
std::vector<std::string> Words(const std::string& input) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t end; (end = input.find('\n', start)) != std::string::npos; start = end + 1) {
    words.push_back(input.substr(start, end - start));
  }
  words.push_back(input.substr(start));
  return words;
}

void CheckArguments(const std::vector<std::string>& words) {
  // AddAssignment one word after another, against a model of its rules,
  // into parameters that already hold a member of their own.
  Json::Value params(Json::objectValue);
  params["preset"] = 1;
  for (const std::string& word : words) {
    const std::size_t equals = word.find('=');
    const Json::Value before = params;
    std::string error;
    const bool added = kbx_host::AddAssignment(word, &params, &error);
    if (equals == std::string::npos) {
      Check(!added && params == before && !error.empty(), "a word without '=' is refused");
    } else {
      Json::Value expected = before;
      const bool expected_added =
          CheckAddParam(word.substr(0, equals), word.substr(equals + 1), &expected);
      Check(added == expected_added && params == expected,
            "AddAssignment adds NAME and VALUE split at the first '='");
    }
  }

  // DecodeArguments: the first three words name the entry, the rest are
  // assignments; a refusal leaves the request untouched.
  if (words.size() < 3) return;
  const std::vector<std::string> assignments(words.begin() + 3, words.end());
  CallRequest untouched;
  untouched.api = "untouched";
  untouched.params["untouched"] = true;
  CallRequest request = untouched;
  std::string error;
  const bool decoded =
      kbx_host::DecodeArguments(words[0], words[1], words[2], assignments, &request, &error);

  int version = 0;
  bool valid = kbx_host::ParseVersion(words[1], &version);
  Json::Value expected(Json::objectValue);
  for (const std::string& assignment : assignments) {
    std::string ignored;
    valid = valid && kbx_host::AddAssignment(assignment, &expected, &ignored);
  }
  Check(decoded == valid, "DecodeArguments accepts exactly a valid version and assignments");
  if (!decoded) {
    Check(request.api == untouched.api && request.params == untouched.params &&
              request.version == 0 && request.method.empty(),
          "refused arguments leave the request untouched");
    Check(!error.empty(), "refused arguments say why");
    return;
  }
  Check(request.api == words[0] && request.method == words[2] && request.version == version,
        "DecodeArguments names the entry from the first three words");
  Check(request.params == expected, "DecodeArguments adds every assignment");
}

// The reference decoding of one name or value: '+' a space, "%XX" a byte,
// any other '%' itself.
std::string ReferenceUrlDecode(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned byte = 0;
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1] & 0xff) &&
               std::isxdigit(text[i + 2] & 0xff) &&
               std::sscanf(text.substr(i + 1, 2).c_str(), "%2x", &byte) == 1) {
      decoded += static_cast<char>(byte);
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

void CheckQuery(const std::string& input) {
  // The query as `kbx-host serve` receives it, every pair kept.
  const std::multimap<std::string, std::string> query = kbx_host::ParseQuery(input);
  std::multimap<std::string, std::string> reference;
  std::stringstream pieces(input);
  std::string piece;
  while (std::getline(pieces, piece, '&')) {
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    reference.emplace(
        ReferenceUrlDecode(piece.substr(0, equals)),
        equals == std::string::npos ? "" : ReferenceUrlDecode(piece.substr(equals + 1)));
  }
  Check(query == reference, "ParseQuery keeps every pair, split and decoded");

  CallRequest untouched;
  untouched.method = "untouched";
  untouched.params["untouched"] = true;
  CallRequest request = untouched;
  std::string error;
  const bool decoded = kbx_host::DecodeQuery(query, &request, &error);

  // The model: each entry key exactly once, an int version, every other
  // name once and not empty.
  bool valid = true;
  for (const char* key : {"api", "version", "method"}) valid = valid && query.count(key) == 1;
  int version = 0;
  valid = valid && kbx_host::ParseVersion(query.find("version")->second, &version);
  Json::Value expected(Json::objectValue);
  for (const auto& pair : query) {
    if (pair.first == "api" || pair.first == "version" || pair.first == "method") continue;
    valid = valid && !pair.first.empty() && query.count(pair.first) == 1;
    if (valid) expected[pair.first] = kbx_host::DecodeValue(pair.second);
  }
  Check(decoded == valid, "DecodeQuery accepts exactly a query naming one entry once");
  if (!decoded) {
    Check(request.method == untouched.method && request.params == untouched.params &&
              request.version == 0 && request.api.empty(),
          "a refused query leaves the request untouched");
    Check(!error.empty(), "a refused query says why");
    return;
  }
  Check(request.api == query.find("api")->second &&
            request.method == query.find("method")->second && request.version == version,
        "DecodeQuery names the entry from api, version and method");
  Check(request.params == expected, "DecodeQuery adds every other pair");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckDecodeValue(input);
  CheckParseVersion(input);
  CheckArguments(Words(input));
  CheckQuery(input);
  return 0;
}
