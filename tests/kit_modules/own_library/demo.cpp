// greet, version 1, of QARO.KBX.Demo: the team library's greeting.
#include <kbx/toolkit.h>

#include "greeting.h"

namespace {

void GreetV1(QARO::APIRequest* request, QARO::APIResponse* response) {
  // Without a "name" the answer's text is "hello, world".
  response->SetSuccess(Greeting(request->GetParam("name", "world").asString()));
}

// GetAPITable hands out a pointer without a length, so the row of nulls marks the end.
constexpr QARO::APIEntry kTable[] = {
    {"QARO.KBX.Demo", 1, "greet", GreetV1},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" QARO_MODULE_EXPORT const QARO::APIEntry* GetAPITable(void) { return kTable; }
