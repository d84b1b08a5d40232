#include "toolkit/json_sorter.h"

#include <algorithm>

namespace QARO_KBX {
namespace {

constexpr int kRefused = -1;

bool Refused(int offset, int limit) { return offset < 0 || limit < -1; }

}  // namespace

JsonSorter::JsonSorter(const JsonCompare& comparator) : compare(comparator) {}

bool JsonSorter::operator()(const Json::Value& a, const Json::Value& b) const {
  return compare.Compare(a, b);
}

int JsonSorter::FilterJson(Json::Value& out, const std::vector<Json::Value>& list, int offset,
                           int limit) const {
  if (Refused(offset, limit)) return kRefused;
  out = Json::Value(Json::arrayValue);
  const size_t n = list.size();
  const size_t begin = static_cast<size_t>(offset);
  if (begin >= n) return 0;
  size_t end = n;
  if (limit != -1) end = std::min(n, begin + static_cast<size_t>(limit));
  for (size_t i = begin; i < end; ++i) out.append(list[i]);
  return 0;
}

// Placeholder sort: heap sort, whose steps stay inside the list whatever the
// comparator answers. To be replaced by the tuned implementation.
int JsonSorter::SortAndFilterJsonByKey(Json::Value& result, const std::string& key,
                                       const std::vector<Json::Value>& list, int offset,
                                       int limit) const {
  if (Refused(offset, limit)) return kRefused;
  std::vector<Json::Value> work(list);
  if (limit == 0) {
    result["total"] = Json::Value(static_cast<unsigned int>(work.size()));
    return 0;
  }
  if (!compare.GetSortBy().empty() && !work.empty()) {
    std::make_heap(work.begin(), work.end(), *this);
    std::sort_heap(work.begin(), work.end(), *this);
  }
  Json::Value& page = result[key];
  FilterJson(page, work, offset, limit);
  result["total"] = Json::Value(static_cast<unsigned int>(page.size()));
  result["offset"] = Json::Value(offset);
  return 0;
}

int SortAndMaskJson(Json::Value& /*result*/, const std::string& /*key*/,
                    std::vector<Json::Value>& /*list*/, QARO::APIRequest& /*request*/,
                    JsonCompare& /*compare*/) {
  return 0;
}

}  // namespace QARO_KBX
