// Modules that kbx-host must refuse to load, one per KBX_BROKEN_* definition:
// a table without entries, no table at all, an entry without a handler, an
// entry point under a wrong name, an entry point that raises, one found only
// in the library the module links (libKBXClient.so), and a table that is
// sound alone but declares an entry of the echo module's; and one that
// needs libKBXClient.so without a RUNPATH to find it by (KBX_BROKEN_NEEDS_KIT);
// one that crashes while it is loaded, one whose GetAPITable crashes, and
// one whose table declares one name twice.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "host/qaro_webapi.h"
#if defined(KBX_BROKEN_BORROWED_ENTRY)
#include "toolkit/params.h"
#endif

namespace {

#if defined(KBX_BROKEN_EMPTY_TABLE)
const QARO::APIEntry kTable[] = {{nullptr, 0, nullptr, nullptr}};
#elif !defined(KBX_BROKEN_NULL_TABLE)
void Handler(QARO::APIRequest* request, QARO::APIResponse* response) {
#if defined(KBX_BROKEN_BORROWED_ENTRY)
  // A use of the toolkit, so that the module really links libKBXClient.so.
  std::string text;
  QARO_KBX::GetParam(text, request->GetParam("text", Json::Value("")));
  response->SetSuccess(text);
#else
  static_cast<void>(request);
  response->SetSuccess(Json::Value());
#endif
}

#if defined(KBX_BROKEN_DUPLICATE_ENTRY)
const QARO::APIEntry kTable[] = {{"Test.Broken", 1, "good", Handler},
                                 {"Test.Echo", 1, "echo", Handler},
                                 {nullptr, 0, nullptr, nullptr}};
#elif defined(KBX_BROKEN_TWICE_IN_TABLE)
const QARO::APIEntry kTable[] = {{"Test.Broken", 1, "good", Handler},
                                 {"Test.Broken", 2, "good", Handler},
                                 {"Test.Broken", 1, "good", Handler},
                                 {nullptr, 0, nullptr, nullptr}};
#elif defined(KBX_BROKEN_CRASH_IN_LOAD) || defined(KBX_BROKEN_CRASH_IN_TABLE)
const QARO::APIEntry kTable[] = {{"Test.Broken", 1, "good", Handler},
                                 {nullptr, 0, nullptr, nullptr}};
// A write through a null pointer, which no optimiser may drop.
int* volatile nowhere = nullptr;
#else
const QARO::APIEntry kTable[] = {{"Test.Broken", 1, "good", Handler},
                                 {"Test.Broken", 1, "no_handler", nullptr},
                                 {nullptr, 0, nullptr, nullptr}};
#endif
#endif

}  // namespace

#if defined(KBX_BROKEN_NULL_TABLE)
extern "C" const QARO::APIEntry* GetAPITable(void) { return nullptr; }
#elif defined(KBX_BROKEN_WRONG_ENTRY_NAME) || defined(KBX_BROKEN_BORROWED_ENTRY)
extern "C" const QARO::APIEntry* GetApiTable(void) { return kTable; }
#elif defined(KBX_BROKEN_CRASH_IN_TABLE)
// Crashes: the undefined behaviour sanitizer is not to report it first.
extern "C" __attribute__((no_sanitize("undefined"))) const QARO::APIEntry* GetAPITable(void) {
  *nowhere = 1;
  return kTable;
}
#elif defined(KBX_BROKEN_ABORT_IN_TABLE)
// Ends in SIGABRT, the last of the signals that the host reports.
extern "C" const QARO::APIEntry* GetAPITable(void) {
  std::abort();
  return kTable;
}
#elif defined(KBX_BROKEN_THROWING_ENTRY)
extern "C" const QARO::APIEntry* GetAPITable(void) {
  throw std::runtime_error("no table today");
  return kTable;
}
#else
extern "C" const QARO::APIEntry* GetAPITable(void) { return kTable; }
#endif

#if defined(KBX_BROKEN_CRASH_IN_LOAD)
__attribute__((constructor, no_sanitize("undefined"))) static void CrashInLoad() { *nowhere = 1; }
#endif
