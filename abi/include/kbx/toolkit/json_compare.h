// JsonCompare decides which of two JSON records goes first when a list is
// sorted by one of their members (the sort key), in increasing or decreasing
// order.
//
// The rule is chosen by a's value under the key alone: a string is compared
// as text with b's value as text, without regard to case (strcasecmp); any
// other kind (a missing member reads as null) is compared by JsonCpp's value
// ordering. Where strings meet other kinds under one key the two rules give
// no consistent order.
//
// Compare is the one virtual operation; a derived class may override it and
// the sorter then sorts by the derived rule. The class layout (the key, then
// the flag, no virtual destructor) is part of what other modules build on.
//
// The const operations only read the comparator, so several threads may
// compare with one comparator at once, as long as nobody calls SetSortBy or
// SetSortDecreasing on it meanwhile.
#ifndef KBX_TOOLKIT_JSON_COMPARE_H_
#define KBX_TOOLKIT_JSON_COMPARE_H_

#include <json/value.h>

#include <string>

#include "export.h"

namespace QARO_KBX {

class KBX_EXPORT JsonCompare {
 public:
  // Makes a comparator with the empty sort key and increasing order.
  JsonCompare();

  // Returns a copy of the sort key.
  std::string GetSortBy() const;

  // Makes the sort key a copy of `key`; every text is taken, the empty one
  // included.
  void SetSortBy(const std::string& key);

  // Returns true when the order is decreasing.
  bool GetSortDecreasing() const;

  // Sets the direction: true for decreasing order.
  void SetSortDecreasing(bool decreasing);

  // Returns true when record `a` goes before record `b` when both are
  // compared under the member `key`, in the stored direction. Equal records
  // give false both ways.
  bool CompareByKey(const Json::Value& a, const Json::Value& b, const std::string& key) const;

  // Returns CompareByKey(a, b, sort key).
  virtual bool Compare(const Json::Value& a, const Json::Value& b) const;

 private:
  std::string sort_by;
  bool sort_decreasing;
};

}  // namespace QARO_KBX

#endif  // KBX_TOOLKIT_JSON_COMPARE_H_
