// The record comparator: one rule, shared with the sorter's own path.
#include "toolkit/json_compare.h"

#include "toolkit/compare_rule.h"

namespace QARO_KBX {

JsonCompare::JsonCompare() : sort_by(), sort_decreasing(false) {}

std::string JsonCompare::GetSortBy() const { return sort_by; }

void JsonCompare::SetSortBy(const std::string& key) { sort_by = key; }

bool JsonCompare::GetSortDecreasing() const { return sort_decreasing; }

void JsonCompare::SetSortDecreasing(bool decreasing) { sort_decreasing = decreasing; }

bool JsonCompare::CompareByKey(const Json::Value& a, const Json::Value& b,
                               const std::string& key) const {
  // Const lookup adds nothing to the records: an absent key reads as JsonCpp's shared null value,
  // so the references held here stay valid.
  const kbx_internal::ValueMember va(a[key]);
  const kbx_internal::ValueMember vb(b[key]);
  // Equal members give false in both directions, as a strict ordering needs; an order of -1 gives
  // true when increasing and false when decreasing.
  return kbx_internal::GoesFirst(kbx_internal::CompareMembers(va, vb), sort_decreasing);
}

bool JsonCompare::Compare(const Json::Value& a, const Json::Value& b) const {
  return CompareByKey(a, b, sort_by);
}

}  // namespace QARO_KBX
