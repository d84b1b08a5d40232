/*
 * Reads one typed parameter out of a JSON value and tells the caller whether it was missing, of
 * the wrong type, or read. The GetParam overloads hand their target to one of two shared readers,
 * which test for null before they test the type. The target is written after both tests have
 * passed, so a default put there beforehand survives a failed read.
 */
#include "toolkit/params.h"

namespace QARO_KBX {
namespace {

// The scalar readers differ only in their type test and conversion.
template <typename T, bool (Json::Value::*kIsType)() const, T (Json::Value::*kAs)() const>
int ReadScalar(T& out, const Json::Value& value) {
  if (value.isNull()) return kParamMissing;
  if (!(value.*kIsType)()) return kParamWrongType;
  out = (value.*kAs)();
  return kParamOk;
}

template <typename Container>
int ReadStrings(Container& out, const Json::Value& value) {
  if (value.isNull()) return kParamMissing;
  if (!value.isArray() && !value.isString()) return kParamWrongType;
  // A lone string counts as a list of one, and array elements that are not strings are skipped:
  // ["a", 1, "b"] gives a and b. An array without strings leaves the target empty and still
  // returns kParamOk.
  out.clear();
  if (value.isArray()) {
    for (const Json::Value& element : value) {
      if (element.type() == Json::stringValue) out.push_back(element.asString());
    }
  } else {
    out.push_back(value.asString());
  }
  return kParamOk;
}

}  // namespace

int GetParam(std::string& out, const Json::Value& value) {
  return ReadScalar<std::string, &Json::Value::isString, &Json::Value::asString>(out, value);
}

int GetParam(int& out, const Json::Value& value) {
  return ReadScalar<int, &Json::Value::isInt, &Json::Value::asInt>(out, value);
}

int GetParam(bool& out, const Json::Value& value) {
  return ReadScalar<bool, &Json::Value::isBool, &Json::Value::asBool>(out, value);
}

int GetParam(double& out, const Json::Value& value) {
  return ReadScalar<double, &Json::Value::isDouble, &Json::Value::asDouble>(out, value);
}

int GetParam(std::list<std::string>& out, const Json::Value& value) {
  return ReadStrings(out, value);
}

int GetParam(std::vector<std::string>& out, const Json::Value& value) {
  return ReadStrings(out, value);
}

}  // namespace QARO_KBX
