// A second module of the tests' own, to share one process with
// libKBXClient.so as the service's other modules do. It links the toolkit and
// exports what every module exports (gTable, GetAPITable), a handler under
// the very name of libKBXClient.so's (ListServerV1) and a toolkit reader of
// its own (QARO_KBX::GetParam for an int). Should any of these names take
// over a reference inside libKBXClient.so, that module's table, handler or
// answers show it.
#include <json/value.h>

#include <string>

#include "client_api/api_table.h"
#include "client_api/list_server.h"
#include "toolkit/params.h"

// Answers {"module":"other","tag":TAG}, TAG read by the toolkit's reader of
// texts, which this module takes from libKBXClient.so.
void ListServerV1(QARO::APIRequest* request, QARO::APIResponse* response) {
  std::string tag;
  QARO_KBX::GetParam(tag, request->GetParam("tag", Json::Value("")));
  Json::Value data;
  data["module"] = "other";
  data["tag"] = tag;
  response->SetSuccess(data);
}

namespace QARO_KBX {

// Reads every int as 0. Were libKBXClient.so's handler to call this one,
// its offset and limit would both be 0 and its answer the count alone.
int GetParam(int& out, const Json::Value& /*value*/) {
  out = 0;
  return kParamOk;
}

}  // namespace QARO_KBX

extern "C" const QARO::APIEntry gTable[2] = {
    {"Test.Other", 1, "list_server", ListServerV1},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const QARO::APIEntry* GetAPITable(void) { return gTable; }
