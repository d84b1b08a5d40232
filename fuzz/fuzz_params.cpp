// Fuzzes the six typed readers: the input is parsed as JSON, and every value
// in it (the whole, and each element and member at every depth) goes through
// all six readers, whose results must keep the readers' contract:
//   114 exactly for null, with the output untouched;
//   401 for a value of the wrong type, with the output untouched;
//   0 for a value of the right type, with the converted value stored.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "toolkit/params.h"

namespace {

using kbx_fuzz::Check;
using QARO_KBX::GetParam;
using QARO_KBX::kParamMissing;
using QARO_KBX::kParamOk;
using QARO_KBX::kParamWrongType;

// Checks one result code against the value's kind: `fits` is whether the
// reader's type test should pass.
void CheckCode(int rc, const Json::Value& value, bool fits, const char* reader) {
  if (value.isNull()) {
    Check(rc == kParamMissing, reader);
  } else {
    Check(rc == (fits ? kParamOk : kParamWrongType), reader);
  }
}

// The string elements of an array, or the string itself, in order.
template <typename Container>
Container Strings(const Json::Value& value) {
  Container want;
  if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      if (value[i].type() == Json::stringValue) want.push_back(value[i].asString());
    }
  } else {
    want.push_back(value.asString());
  }
  return want;
}

template <typename Container>
void CheckStringsReader(const Json::Value& value, const char* reader) {
  const Container before = {"kept", "", "kept"};
  Container out = before;
  const int rc = GetParam(out, value);
  CheckCode(rc, value, value.isArray() || value.isString(), reader);
  if (rc == kParamOk) {
    Check(out == Strings<Container>(value), reader);
  } else {
    Check(out == before, reader);
  }
}

void CheckReaders(const Json::Value& value) {
  std::string s = "sentinel";
  int rc = GetParam(s, value);
  CheckCode(rc, value, value.isString(), "string reader");
  Check(rc == kParamOk ? s == value.asString() : s == "sentinel", "string output");

  int i = -7;
  rc = GetParam(i, value);
  CheckCode(rc, value, value.isInt(), "int reader");
  Check(rc == kParamOk ? i == value.asInt() : i == -7, "int output");

  bool b = true;
  rc = GetParam(b, value);
  CheckCode(rc, value, value.isBool(), "bool reader");
  Check(rc == kParamOk ? b == value.asBool() : b, "bool output");

  double d = -0.5;
  rc = GetParam(d, value);
  CheckCode(rc, value, value.isDouble(), "double reader");
  if (rc == kParamOk) {
    const double want = value.asDouble();
    Check(d == want || (std::isnan(d) && std::isnan(want)), "double output");
  } else {
    Check(d == -0.5, "double output untouched");
  }

  CheckStringsReader<std::list<std::string>>(value, "list reader");
  CheckStringsReader<std::vector<std::string>>(value, "vector reader");
}

// Visits `value` and everything inside it; the parser's nesting limit bounds
// the depth.
void CheckTree(const Json::Value& value) {
  CheckReaders(value);
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& inner : value) CheckTree(inner);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value value;
  if (!kbx_fuzz::ParseJson(reinterpret_cast<const char*>(data), size, value)) return 0;
  // Compared as text: a NaN in the input is not equal to itself.
  const std::string before = kbx_fuzz::Canonical(value);
  CheckTree(value);
  Check(kbx_fuzz::Canonical(value) == before, "value unchanged by the readers");
  return 0;
}
