// The sorter and pager for a caller inside the module that gives up its list
// (the list handler): the page takes the records themselves instead of
// copies. Not part of the installed headers; the exported JsonSorter keeps
// its copying contract.
#ifndef KBX_TOOLKIT_SORT_OWNED_LIST_H_
#define KBX_TOOLKIT_SORT_OWNED_LIST_H_

#include <json/value.h>

#include <string>
#include <vector>

namespace QARO_KBX {
class JsonCompare;
}  // namespace QARO_KBX

namespace kbx_internal {

// JsonSorter::SortAndFilterJsonByKey with `compare` as the sorter's
// comparator, for a caller that gives up its list: the records of the page
// are moved out of `list` into the result instead of copied. Returns 0, or -1
// with `result` and `list` untouched when the offset is below 0 or the limit
// below -1. Exceptions leave the result as SortAndFilterJsonByKey documents.
int SortAndFilterOwnedByKey(const QARO_KBX::JsonCompare& compare, Json::Value& result,
                            const std::string& key, std::vector<Json::Value>&& list, int offset,
                            int limit);

}  // namespace kbx_internal

#endif  // KBX_TOOLKIT_SORT_OWNED_LIST_H_
