// Another module of the service, as built against an earlier libKBXClient.so:
// it links the toolkit's functions, derives from its JsonCompare (so it takes
// the class's vtable and typeinfo from the file) and answers
// {"items":[...],"total":N,"offset":O} for "limit", the records {"id":3},
// {"id":1}, {"id":2} sorted by id. Built with KBX_USES_NEXT_RELEASE, it also
// calls a function that only a later release has ("next", that function's
// answer), as a module built against that release does.
#include <json/value.h>

#include <string>
#include <vector>

#include "host/qaro_webapi.h"
#include "toolkit/json_compare.h"
#include "toolkit/json_sorter.h"
#include "toolkit/params.h"

#ifdef KBX_USES_NEXT_RELEASE
namespace QARO_KBX {
int NextReleaseFunction(int value);
}  // namespace QARO_KBX
#endif

namespace {

class ById : public QARO_KBX::JsonCompare {
 public:
  bool Compare(const Json::Value& a, const Json::Value& b) const override {
    return a["id"].asInt() < b["id"].asInt();
  }
};

void ListV1(QARO::APIRequest* request, QARO::APIResponse* response) {
  int limit = -1;
  if (QARO_KBX::GetParam(limit, request->GetParam("limit", Json::Value(-1))) !=
      QARO_KBX::kParamOk) {
    response->SetError(QARO_KBX::kParamWrongType, Json::Value());
    return;
  }
  std::vector<Json::Value> records;
  for (int id : {3, 1, 2}) {
    Json::Value record;
    record["id"] = id;
    records.push_back(record);
  }
  ById compare;
  compare.SetSortBy("id");
  Json::Value data;
  if (QARO_KBX::JsonSorter(compare).SortAndFilterJsonByKey(data, "items", records, 0, limit) != 0) {
    response->SetError(QARO_KBX::kParamWrongType, Json::Value());
    return;
  }
#ifdef KBX_USES_NEXT_RELEASE
  data["next"] = QARO_KBX::NextReleaseFunction(limit);
#endif
  response->SetSuccess(data);
}

}  // namespace

extern "C" const QARO::APIEntry gTable[2] = {
    {"Test.Old", 1, "list", ListV1},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const QARO::APIEntry* GetAPITable(void) { return gTable; }
