#include "toolkit/json_compare.h"

#include <strings.h>

namespace QARO_KBX {

JsonCompare::JsonCompare() : sort_by(), sort_decreasing(false) {}

std::string JsonCompare::GetSortBy() const { return sort_by; }

void JsonCompare::SetSortBy(const std::string& key) { sort_by = key; }

bool JsonCompare::GetSortDecreasing() const { return sort_decreasing; }

void JsonCompare::SetSortDecreasing(bool decreasing) { sort_decreasing = decreasing; }

bool JsonCompare::CompareByKey(const Json::Value& a, const Json::Value& b,
                               const std::string& key) const {
  const Json::Value& va = a[key];
  const Json::Value& vb = b[key];
  if (va.isString()) {
    const std::string ta = va.asString();
    const std::string tb = vb.asString();
    const int order = strcasecmp(ta.c_str(), tb.c_str());
    return sort_decreasing ? order > 0 : order < 0;
  }
  return sort_decreasing ? va > vb : va < vb;
}

bool JsonCompare::Compare(const Json::Value& a, const Json::Value& b) const {
  return CompareByKey(a, b, sort_by);
}

}  // namespace QARO_KBX
