// Modules that kbx-host must refuse to load, one per KBX_BROKEN_* definition:
// a table without entries, no table at all, an entry without a handler, and
// an entry point under a wrong name.
#include "host/qaro_webapi.h"

namespace {

#if defined(KBX_BROKEN_EMPTY_TABLE)
const QARO::APIEntry kTable[] = {{nullptr, 0, nullptr, nullptr}};
#elif !defined(KBX_BROKEN_NULL_TABLE)
void Handler(QARO::APIRequest*, QARO::APIResponse* response) {
  response->SetSuccess(Json::Value());
}

const QARO::APIEntry kTable[] = {{"Test.Broken", 1, "good", Handler},
                                 {"Test.Broken", 1, "no_handler", nullptr},
                                 {nullptr, 0, nullptr, nullptr}};
#endif

}  // namespace

#if defined(KBX_BROKEN_NULL_TABLE)
extern "C" const QARO::APIEntry* GetAPITable(void) { return nullptr; }
#elif defined(KBX_BROKEN_WRONG_ENTRY_NAME)
extern "C" const QARO::APIEntry* GetApiTable(void) { return kTable; }
#else
extern "C" const QARO::APIEntry* GetAPITable(void) { return kTable; }
#endif
