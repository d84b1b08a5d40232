// The order in which the sorter's own path, and the list handler, put items
// that stand for records: JsonCompare's rule on each record's member under
// the sort key, and for records that compare equal their position in the
// list, so that one list always gives the same pages. How an item's member
// is read is the caller's: KeyedOrder reads any member, through a reference
// to a record in the sorter; TextOrder reads a text, the platform's in the
// handler, whose members are always strings. Not part of the installed
// headers.
//
// Reads only what it is given; any number of threads may order at once.
#ifndef KBX_TOOLKIT_KEYED_ORDER_H_
#define KBX_TOOLKIT_KEYED_ORDER_H_

#include <json/value.h>

#include "toolkit/compare_rule.h"

namespace kbx_internal {

// The less-than predicate over items whose member `Keys` reads:
//   const char* Text(const Item&)          the member's text when it is a
//                                          string, else nullptr
//   const Json::Value& Value(const Item&)  the member itself; asked only for
//                                          an item whose Text is nullptr
//   size_t Position(const Item&)           the record's place in the list
template <typename Keys>
class KeyedOrder {
 public:
  KeyedOrder(const Keys& keys, bool decreasing) : keys_(keys), decreasing_(decreasing) {}

  // Returns true when a goes before b: by JsonCompare's rule, else (a and b
  // equal both ways) by position.
  template <typename Item>
  bool operator()(const Item& a, const Item& b) const {
    const int order = Order(a, b);
    if (GoesFirst(order, decreasing_)) return true;
    const bool a_text = keys_.Text(a) != nullptr;
    const bool b_text = keys_.Text(b) != nullptr;
    // Members of one kind (both strings, or neither) compare the same way
    // from either side: a tie is a zero order.
    if (a_text == b_text) return order == 0 && keys_.Position(a) < keys_.Position(b);
    // A string against any other kind: the rule is chosen by the first
    // argument, so ask the other way round too.
    if (GoesFirst(Order(b, a), decreasing_)) return false;
    return keys_.Position(a) < keys_.Position(b);
  }

 private:
  template <typename Item>
  class Member {
   public:
    Member(const Keys& keys, const Item& item) : keys_(keys), item_(item) {}
    const char* Text() const { return keys_.Text(item_); }
    const Json::Value& Value() const { return keys_.Value(item_); }

   private:
    const Keys& keys_;
    const Item& item_;
  };

  template <typename Item>
  int Order(const Item& a, const Item& b) const {
    return CompareMembers(Member<Item>(keys_, a), Member<Item>(keys_, b));
  }

  const Keys& keys_;
  const bool decreasing_;
};

// The same order over items whose member is always a string: `item.text`,
// its text (never nullptr), and `item.position`, the record's place in the
// list. It asks for no member value, so it serves items that have none.
class TextOrder {
 public:
  explicit TextOrder(bool decreasing) : decreasing_(decreasing) {}

  // Returns true when a goes before b: by their texts, else (equal texts) by
  // position.
  template <typename Item>
  bool operator()(const Item& a, const Item& b) const {
    const int order = CompareTexts(a.text, b.text);
    if (GoesFirst(order, decreasing_)) return true;
    return order == 0 && a.position < b.position;
  }

 private:
  const bool decreasing_;
};

}  // namespace kbx_internal

#endif  // KBX_TOOLKIT_KEYED_ORDER_H_
