// The record ordering rule of JsonCompare, in one place for the comparator
// and for the sorter's own path: which of two member values goes first, and
// in which direction. Not part of the installed headers.
//
// Stateless; any number of threads may use it at once.
#ifndef KBX_TOOLKIT_COMPARE_RULE_H_
#define KBX_TOOLKIT_COMPARE_RULE_H_

#include <json/value.h>
#include <strings.h>

namespace kbx_internal {

// Returns the text of `value` when it is a string (without copying it; the
// text ends at its first NUL, as a C string would), else nullptr. A string
// that holds no text at all (one made from a null StaticString) reads as the
// empty text, as asString reads it.
inline const char* TextOf(const Json::Value& value) {
  if (!value.isString()) return nullptr;
  const char* begin = nullptr;
  const char* end = nullptr;
  return value.getString(&begin, &end) ? begin : "";
}

// Returns the order of two texts in increasing order, as the rule compares
// two strings: without regard to case.
inline int CompareTexts(const char* a, const char* b) { return strcasecmp(a, b); }

// Returns the order of two member values in increasing order: negative when
// a goes first, positive when b goes first, 0 when they are equal. The rule is
// chosen by a's kind alone: a string compares as text with b's text (b
// converted as JsonCpp's asString converts it) without regard to case; any
// other kind compares by JsonCpp's value ordering. `Member` gives Text(), the
// value's text when it is a string else nullptr, and Value(), the value.
template <typename Member>
int CompareMembers(const Member& a, const Member& b) {
  const char* a_text = a.Text();
  if (a_text == nullptr) return a.Value().compare(b.Value());
  const char* b_text = b.Text();
  if (b_text != nullptr) return CompareTexts(a_text, b_text);
  return CompareTexts(a_text, b.Value().asString().c_str());
}

// Returns true when the three-way `order` of a and b places a first in the
// given direction.
inline bool GoesFirst(int order, bool decreasing) { return decreasing ? order > 0 : order < 0; }

// A member value read straight from its record.
class ValueMember {
 public:
  explicit ValueMember(const Json::Value& value) : value_(value) {}
  const char* Text() const { return TextOf(value_); }
  const Json::Value& Value() const { return value_; }

 private:
  const Json::Value& value_;
};

}  // namespace kbx_internal

#endif  // KBX_TOOLKIT_COMPARE_RULE_H_
