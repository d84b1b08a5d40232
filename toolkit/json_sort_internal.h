// Internals of the record comparator and of the sorter and pager: the one
// definition of the record ordering rule, the sorting and selection steps
// (each bounded by construction, whatever the predicate answers) and the
// paging step. Hidden from the module's exported surface; tests reach them
// through kbx_core.
//
// Everything here works on what it is given and keeps no state, so it may run
// on any number of threads at once over different data.
#ifndef KBX_TOOLKIT_JSON_SORT_INTERNAL_H_
#define KBX_TOOLKIT_JSON_SORT_INTERNAL_H_

#include <json/value.h>
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace QARO_KBX {
class JsonCompare;
}  // namespace QARO_KBX

namespace kbx_internal {

// Returns the text of `value` when it is a string (without copying it; the
// text ends at its first NUL, as a C string would), else nullptr. A string
// that holds no text at all (one made from a null StaticString) reads as the
// empty text, as asString reads it.
const char* TextOf(const Json::Value& value);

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
  if (b_text != nullptr) return strcasecmp(a_text, b_text);
  return strcasecmp(a_text, b.Value().asString().c_str());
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

// Sorts items[0, n) by `before` with a binary insertion sort. Stable.
template <typename T, typename Before>
void InsertionSort(T* items, size_t n, Before& before) {
  for (size_t i = 1; i < n; ++i) {
    size_t lo = 0;
    size_t hi = i;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (before(items[i], items[mid])) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    if (lo == i) continue;
    T item = std::move(items[i]);
    std::move_backward(items + lo, items + i, items + i + 1);
    items[lo] = std::move(item);
  }
}

// Sorts items[0, n) by `before`, a merge sort with `buffer` of at least n / 2
// elements. Stable; at most about n log2 n comparisons. Every loop runs over
// index ranges fixed before it starts, so a predicate that answers at random
// gives some order of the same items, never a step outside them.
template <typename T, typename Before>
void MergeSort(T* items, size_t n, T* buffer, Before& before) {
  constexpr size_t kInsertionRun = 12;
  if (n <= kInsertionRun) {
    InsertionSort(items, n, before);
    return;
  }
  const size_t half = n / 2;
  MergeSort(items, half, buffer, before);
  MergeSort(items + half, n - half, buffer, before);
  if (!before(items[half], items[half - 1])) return;  // already in order
  std::move(items, items + half, buffer);
  // The write position out = i + (j - half) stays below j while i < half, so
  // no item of the right run is overwritten before it is read.
  size_t i = 0;
  size_t j = half;
  size_t out = 0;
  while (i < half && j < n) {
    if (before(items[j], buffer[i])) {
      items[out++] = std::move(items[j++]);
    } else {
      items[out++] = std::move(buffer[i++]);
    }
  }
  while (i < half) items[out++] = std::move(buffer[i++]);
}

// Restores the max-heap order of heap[0, n) below `at` by `before` (the item
// that goes last on top).
template <typename T, typename Before>
void SiftDown(T* heap, size_t n, size_t at, Before& before) {
  for (;;) {
    size_t child = 2 * at + 1;
    if (child >= n) return;
    if (child + 1 < n && before(heap[child], heap[child + 1])) ++child;
    if (!before(heap[at], heap[child])) return;
    std::swap(heap[at], heap[child]);
    at = child;
  }
}

// Picks, of the n items item_at(0) ... item_at(n - 1), the k (1 <= k <= n)
// that go first by `before` into heap[0, k), in no particular order: a heap
// of the k best so far, each further item compared with its top. Takes
// O(n log k) comparisons; item_at is called once for each index, in order.
template <typename T, typename ItemAt, typename Before>
void SelectFirst(size_t n, size_t k, ItemAt& item_at, T* heap, Before& before) {
  for (size_t i = 0; i < k; ++i) heap[i] = item_at(i);
  for (size_t i = k / 2; i-- > 0;) SiftDown(heap, k, i, before);
  for (size_t i = k; i < n; ++i) {
    T item = item_at(i);
    if (before(item, heap[0])) {
      heap[0] = std::move(item);
      SiftDown(heap, k, 0, before);
    }
  }
}

// The index range [begin, end) of the page of `offset` and `limit` (-1: no
// limit) in a list of n items; empty when the offset is at or past the end.
// Both must be valid (offset >= 0, limit >= -1).
struct PageRange {
  size_t begin;
  size_t end;
};

inline PageRange PageOf(size_t n, int offset, int limit) {
  const size_t begin = static_cast<size_t>(offset);
  if (begin >= n) return {n, n};
  size_t end = n;
  // Both terms are int values of 0 or more: the sum fits a size_t.
  if (limit != -1) end = std::min(n, begin + static_cast<size_t>(limit));
  return {begin, end};
}

// Returns the n_first (1 <= n_first <= n) of the n items item_at(0) ...
// item_at(n - 1) that go first by `before`, sorted, at the start of the
// returned vector (which may hold the other items after them). A short head
// is picked by selection, so that it costs little more than n comparisons on
// most lists and O(n log n_first) at worst; a long one by sorting everything.
// Besides the items, memory for half of them is needed while sorting.
template <typename T, typename ItemAt, typename Before>
std::vector<T> FirstInOrder(size_t n, size_t n_first, ItemAt& item_at, Before& before) {
  constexpr size_t kSelectBelow = 8;  // select when n_first <= n / kSelectBelow
  std::vector<T> items;
  if (n_first <= n / kSelectBelow) {
    items.resize(n_first);
    SelectFirst(n, n_first, item_at, items.data(), before);
  } else {
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) items.push_back(item_at(i));
  }
  std::vector<T> buffer(items.size() / 2);
  MergeSort(items.data(), items.size(), buffer.data(), before);
  return items;
}

// Returns an array of record_at(i) for i in `range`, in order: copies when
// record_at gives a const reference, the records themselves when it gives an
// rvalue reference.
template <typename RecordAt>
Json::Value FillPage(PageRange range, RecordAt record_at) {
  Json::Value page(Json::arrayValue);
  for (size_t i = range.begin; i < range.end; ++i) page.append(record_at(i));
  return page;
}

// JsonSorter::SortAndFilterJsonByKey with `compare` as the sorter's
// comparator, for a caller that gives up its list: the records of the page
// are moved out of `list` into the result instead of copied. Returns 0, or -1
// with `result` and `list` untouched when the offset is below 0 or the limit
// below -1. Not exported: the exported sorter keeps its copying contract.
int SortAndFilterOwnedByKey(const QARO_KBX::JsonCompare& compare, Json::Value& result,
                            const std::string& key, std::vector<Json::Value>&& list, int offset,
                            int limit);

}  // namespace kbx_internal

#endif  // KBX_TOOLKIT_JSON_SORT_INTERNAL_H_
