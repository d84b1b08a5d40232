// What each module of this project answers: {"ok": true} when what it
// tried did what the standard says, else {"ok": false, "detail": why}.
#ifndef KBX_EVERYDAY_ROW_H_
#define KBX_EVERYDAY_ROW_H_

#include <kbx/toolkit.h>

#include <string>

inline void Report(QARO::APIResponse* response, bool ok, const std::string& detail) {
  Json::Value data;
  data["ok"] = ok;
  data["detail"] = detail;
  response->SetSuccess(data);
}

// The module's table: one method of QARO.KBX.Everyday, "run" (or
// "terminate", which must end the process through its terminate handler).
#define EVERYDAY_MODULE(method, handler)                                          \
  namespace {                                                                     \
  constexpr QARO::APIEntry kTable[] = {{"QARO.KBX.Everyday", 1, method, handler}, \
                                       {nullptr, 0, nullptr, nullptr}};           \
  }                                                                               \
  extern "C" QARO_MODULE_EXPORT const QARO::APIEntry* GetAPITable(void) { return kTable; }

#endif  // KBX_EVERYDAY_ROW_H_
