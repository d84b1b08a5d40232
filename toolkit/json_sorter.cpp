// The sorter and pager. The page is cut from the list sorted by the
// comparator; rather than sorting a deep copy of the records, it sorts
// references to the caller's records and copies only the page.
//
// The toolkit's own JsonCompare is served by a path that looks each record's
// member up once per call, keeps the member's text beside the reference, and
// breaks ties by position in the caller's list, so that one list always gives
// the same pages. A derived comparator is asked about every pair through its
// virtual Compare and decides ties itself.
#include "toolkit/json_sorter.h"

#include <typeinfo>
#include <utility>

#include "toolkit/compare_rule.h"
#include "toolkit/keyed_order.h"
#include "toolkit/paging.h"
#include "toolkit/sort_steps.h"

namespace QARO_KBX {
namespace {

constexpr int kRefused = -1;

bool Refused(int offset, int limit) { return offset < 0 || limit < -1; }

// A record of the caller's list with the text of its member under the sort
// key, when that member is a string.
struct KeyedRecord {
  const char* text;           // the member's text, or nullptr when not a string
  const Json::Value* record;  // the record, in the caller's list
};

// The caller's list read under one key, for KeyedOrder. Each member is
// looked up once.
class KeyedList {
 public:
  KeyedList(const std::vector<Json::Value>& list, const std::string& key)
      : list_(list), key_(key) {}

  // Returns record i with its member's text; looks the member up.
  KeyedRecord At(size_t i) {
    const Json::Value& member = list_[i][key_];
    const KeyedRecord keyed{kbx_internal::TextOf(member), &list_[i]};
    if (keyed.text == nullptr && members_.empty()) {
      // The first member that is no string: from now on the rule may need
      // the members themselves. The earlier ones, all strings, are looked up
      // again once.
      members_.resize(list_.size());
      for (size_t j = 0; j < i; ++j) members_[j] = &list_[j][key_];
    }
    if (!members_.empty()) members_[i] = &member;
    return keyed;
  }

  const char* Text(const KeyedRecord& keyed) const { return keyed.text; }
  const Json::Value& Value(const KeyedRecord& keyed) const { return *members_[Position(keyed)]; }
  size_t Position(const KeyedRecord& keyed) const {
    return static_cast<size_t>(keyed.record - list_.data());
  }

 private:
  const std::vector<Json::Value>& list_;
  const std::string& key_;
  // Each record's member, by position; filled only once a member is found
  // that is no string (texts alone need only KeyedRecord::text).
  std::vector<const Json::Value*> members_;
};

// Sorts `list` by `compare` and writes the page of `offset` and `limit` under
// `key` of `result`, with "total" and "offset", as SortAndFilterJsonByKey
// documents.
int SortAndPage(const JsonCompare& compare, Json::Value& result, const std::string& key,
                const std::vector<Json::Value>& list, int offset, int limit) {
  if (Refused(offset, limit)) return kRefused;
  const size_t n = list.size();
  if (limit == 0) {
    result["total"] = Json::Value(static_cast<unsigned int>(n));
    return 0;
  }
  const kbx_internal::PageRange range = kbx_internal::PageOf(n, offset, limit);
  const std::string sort_by = compare.GetSortBy();
  const Json::Value* const first = list.data();
  const auto take = [first](size_t i) -> const Json::Value& { return first[i]; };
  // The page's place is asked for only once the page is filled: the result
  // may even be one of the caller's records.
  const auto place = [&result, &key]() -> Json::Value& { return result[key]; };
  Json::Value* out = nullptr;
  if (sort_by.empty() || n < 2 || range.begin == range.end) {
    // Nothing to order, or nothing of the order shows in the page.
    out = &kbx_internal::FillPage(range, take, place);
  } else if (typeid(compare) == typeid(JsonCompare)) {
    KeyedList keyed(list, sort_by);
    const kbx_internal::KeyedOrder<KeyedList> before(keyed, compare.GetSortDecreasing());
    auto at = [&keyed](size_t i) { return keyed.At(i); };
    const std::vector<KeyedRecord> sorted =
        kbx_internal::FirstInOrder<KeyedRecord>(n, range.end, at, before);
    out = &kbx_internal::FillPage(
        range,
        [&](size_t i) -> decltype(auto) {
          return take(static_cast<size_t>(sorted[i].record - first));
        },
        place);
  } else {
    auto at = [first](size_t i) { return first + i; };
    auto before = [&compare](const Json::Value* a, const Json::Value* b) {
      return compare.Compare(*a, *b);
    };
    const std::vector<const Json::Value*> sorted =
        kbx_internal::FirstInOrder<const Json::Value*>(n, range.end, at, before);
    out = &kbx_internal::FillPage(
        range,
        [&](size_t i) -> decltype(auto) { return take(static_cast<size_t>(sorted[i] - first)); },
        place);
  }
  result["total"] = Json::Value(static_cast<unsigned int>(out->size()));
  result["offset"] = Json::Value(offset);
  return 0;
}

}  // namespace

JsonSorter::JsonSorter(const JsonCompare& comparator) : compare(comparator) {}

bool JsonSorter::operator()(const Json::Value& a, const Json::Value& b) const {
  return compare.Compare(a, b);
}

int JsonSorter::FilterJson(Json::Value& out, const std::vector<Json::Value>& list, int offset,
                           int limit) const {
  if (Refused(offset, limit)) return kRefused;
  kbx_internal::FillPage(
      kbx_internal::PageOf(list.size(), offset, limit),
      [&list](size_t i) -> const Json::Value& { return list[i]; },
      [&out]() -> Json::Value& { return out; });
  return 0;
}

int JsonSorter::SortAndFilterJsonByKey(Json::Value& result, const std::string& key,
                                       const std::vector<Json::Value>& list, int offset,
                                       int limit) const {
  return SortAndPage(compare, result, key, list, offset, limit);
}

int SortAndMaskJson(Json::Value& /*result*/, const std::string& /*key*/,
                    std::vector<Json::Value>& /*list*/, QARO::APIRequest& /*request*/,
                    JsonCompare& /*compare*/) {
  return 0;
}

}  // namespace QARO_KBX
