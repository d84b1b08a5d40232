// The paging step of the sorter and pager: the index range of a page of
// `offset` and `limit`, and filling the page's array from the records of that
// range. Not part of the installed headers.
//
// Stateless; any number of threads may page at once into different targets.
#ifndef KBX_TOOLKIT_PAGING_H_
#define KBX_TOOLKIT_PAGING_H_

#include <json/value.h>

#include <algorithm>
#include <cstddef>

namespace kbx_internal {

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

// Appends record_at(i) for each i in `range`, in order, to a new array and
// then makes it the value of target(), a reference to the page's place:
// copies when record_at gives a const reference, the records themselves when
// it gives an rvalue reference. The array is filled before target() is asked
// for, so the place may lie inside one of the records being paged. When an
// append throws, the place receives the records appended so far and the
// exception passes on; when target() itself throws (creating a member), the
// place stays as it was. Returns the place.
template <typename RecordAt, typename Target>
Json::Value& FillPage(PageRange range, RecordAt record_at, Target target) {
  Json::Value page(Json::arrayValue);
  try {
    for (size_t i = range.begin; i < range.end; ++i) page.append(record_at(i));
  } catch (...) {
    target().swap(page);
    throw;
  }
  Json::Value& place = target();
  place.swap(page);
  return place;
}

}  // namespace kbx_internal

#endif  // KBX_TOOLKIT_PAGING_H_
