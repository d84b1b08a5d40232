// Helpers shared by the fuzz targets: parsing the input as JSON within fixed
// limits, and failing the run on a broken expectation. A fuzz target runs on
// one thread; the parser is built once and reused.
#ifndef KBX_FUZZ_FUZZ_SUPPORT_H_
#define KBX_FUZZ_FUZZ_SUPPORT_H_

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kbx_fuzz {

// Aborts with `what` on stderr unless `ok`; libFuzzer keeps the input.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken expectation: %s\n", what);
  std::abort();
}

// Parses `size` bytes at `data` into `out`; returns false when they are no
// JSON text. Nesting is limited so that deep inputs fail to parse instead of
// exhausting the stack of the checks that walk the value.
inline bool ParseJson(const char* data, size_t size, Json::Value& out) {
  static Json::CharReader* const reader = [] {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 64;
    builder["allowSpecialFloats"] = true;
    return builder.newCharReader();
  }();
  std::string errors;
  try {
    return reader->parse(data, data + size, &out, &errors);
  } catch (const Json::Exception&) {
    return false;  // JsonCpp throws when the nesting limit is reached
  }
}

// Returns a text for `value` that equal values share, to compare collections
// of values as multisets.
inline std::string Canonical(const Json::Value& value) {
  static Json::StreamWriter* const writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["precision"] = 17;
    return builder.newStreamWriter();
  }();
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

// Returns true when every element of `part` occurs in `whole` at least as
// often.
inline bool SubMultiset(const Json::Value& part, const std::vector<Json::Value>& whole) {
  std::map<std::string, long> count;
  for (const Json::Value& v : whole) ++count[Canonical(v)];
  for (const Json::Value& v : part) {
    if (--count[Canonical(v)] < 0) return false;
  }
  return true;
}

}  // namespace kbx_fuzz

#endif  // KBX_FUZZ_FUZZ_SUPPORT_H_
