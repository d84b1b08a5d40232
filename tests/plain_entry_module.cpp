// A module whose GetAPITable says neither extern "C" nor QARO_MODULE_EXPORT,
// built with hidden visibility: the declaration in the host interface gives
// it both, so the host still finds it by its plain name. Built with
// KBX_WRONG_ENTRY_SIGNATURE, the definition does not match the declaration
// and must not compile.
#include "host/qaro_webapi.h"

namespace {

void Handler(QARO::APIRequest*, QARO::APIResponse* response) {
  response->SetSuccess(Json::Value());
}

const QARO::APIEntry kTable[] = {{"Test.Plain", 1, "plain", Handler},
                                 {nullptr, 0, nullptr, nullptr}};

}  // namespace

#if defined(KBX_WRONG_ENTRY_SIGNATURE)
QARO::APIEntry* GetAPITable(void) { return nullptr; }
#else
const QARO::APIEntry* GetAPITable(void) { return kTable; }
#endif
