// count, version 1, of QARO.KBX.Counter: how many times this thread has
// called it, and the name it was last given on this thread.
#include <kbx/toolkit.h>

#include <string>

namespace {

thread_local int calls = 0;
thread_local std::string last_name;

void CountV1(QARO::APIRequest* request, QARO::APIResponse* response) {
  Json::Value data;
  data["previous"] = last_name;
  last_name = request->GetParam("name", "").asString();
  data["calls"] = ++calls;
  response->SetSuccess(data);
}

constexpr QARO::APIEntry kTable[] = {
    {"QARO.KBX.Counter", 1, "count", CountV1},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" QARO_MODULE_EXPORT const QARO::APIEntry* GetAPITable(void) { return kTable; }
