// Uses the toolkit as another module of the service does: reads a parameter
// and sorts records with a comparator of its own, derived from JsonCompare.
#include <json/value.h>

#include <cstdio>
#include <string>
#include <vector>

#include "toolkit/json_compare.h"
#include "toolkit/json_sorter.h"
#include "toolkit/params.h"

namespace {

// Orders records by the length of their "name", shortest first.
class ByNameLength : public QARO_KBX::JsonCompare {
 public:
  bool Compare(const Json::Value& a, const Json::Value& b) const override {
    return a["name"].asString().size() < b["name"].asString().size();
  }
};

}  // namespace

int main() {
  int limit = -1;
  if (QARO_KBX::GetParam(limit, Json::Value(2)) != 0 || limit != 2) return 1;

  std::vector<Json::Value> records;
  for (const char* name : {"ccc", "a", "bb"}) {
    Json::Value record;
    record["name"] = name;
    records.push_back(record);
  }
  ByNameLength compare;
  compare.SetSortBy("name");
  QARO_KBX::JsonSorter sorter(compare);
  Json::Value result;
  if (sorter.SortAndFilterJsonByKey(result, "servers", records, 0, limit) != 0) return 1;
  if (result["total"].asUInt() != 2 || result["servers"][0]["name"].asString() != "a" ||
      result["servers"][1]["name"].asString() != "bb") {
    return 1;
  }
  std::puts("consumer built against the installed toolkit: ok");
  return 0;
}
