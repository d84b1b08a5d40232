// JsonSorter sorts a list of JSON records with a JsonCompare, without changing
// the list, and cuts out the page that the caller asks for by offset and
// limit, into a paged list result:
//   { <key>: [the records of the page], "total": <page length, unsigned>,
//     "offset": <the offset as given, signed> }
// Other members of the result object are kept. The caller's list is never
// changed.
//
// Offset and limit: the offset must be 0 or more; the limit is the greatest
// page length, -1 for no limit, below -1 refused. A refusal returns -1 and
// writes nothing.
//
// With the toolkit's own JsonCompare, records that compare equal keep the
// order of the caller's list, so one list always gives the same pages. A
// class derived from JsonCompare is asked about every pair through Compare
// and decides that order itself; whatever it answers, the sort stays within
// the list and takes O(n log n) comparisons.
//
// Exceptions (of JsonCpp, of the comparator, of allocation) pass through. One
// raised while the list is read or sorted leaves the result as it was; one
// raised while the page is filled (an allocation failing while a record is
// copied) leaves under the key the records of the page appended so far, and
// "total" and "offset" unwritten, so that what a failed call leaves is the
// same for every implementation of this contract. The caller's list is
// unchanged either way.
//
// A sorter refers to its comparator (which must outlive it) and reads the
// comparator's key and direction only while it sorts; nobody may change the
// comparator meanwhile. Calls on different result objects may run at once.
#ifndef KBX_TOOLKIT_JSON_SORTER_H_
#define KBX_TOOLKIT_JSON_SORTER_H_

#include <json/value.h>

#include <string>
#include <vector>

#include "../host/qaro_webapi.h"
#include "export.h"
#include "json_compare.h"

namespace QARO_KBX {

class KBX_EXPORT JsonSorter {
 public:
  // Makes a sorter that refers to `compare` without copying it.
  explicit JsonSorter(const JsonCompare& comparator);

  // Returns the comparator's virtual Compare(a, b): true when a goes first.
  bool operator()(const Json::Value& a, const Json::Value& b) const;

  // Replaces `out` with an array of copies of the records of `list` from index
  // `offset` on, at most `limit` of them (-1: all). An offset at or past the
  // end, or a limit of 0, gives an empty array. Returns 0, or -1 (with `out`
  // untouched) when the offset is below 0 or the limit below -1. Does not sort.
  int FilterJson(Json::Value& out, const std::vector<Json::Value>& list, int offset,
                 int limit) const;

  // Sorts the records of `list` by the comparator (an empty sort key keeps
  // the list's order) and writes the page of `offset` and `limit` under `key` of
  // `result`, with "total" and "offset". A limit of 0 writes only "total",
  // the length of the whole list. Returns 0, or -1 with `result` untouched
  // when the offset is below 0 or the limit below -1.
  int SortAndFilterJsonByKey(Json::Value& result, const std::string& key,
                             const std::vector<Json::Value>& list, int offset, int limit) const;

 private:
  const JsonCompare& compare;
};

// Does nothing and returns 0; kept for modules built against it.
KBX_EXPORT int SortAndMaskJson(Json::Value& result, const std::string& key,
                               std::vector<Json::Value>& list, QARO::APIRequest& request,
                               JsonCompare& compare);

}  // namespace QARO_KBX

#endif  // KBX_TOOLKIT_JSON_SORTER_H_
