// Small modules for kbx-check, each built with one define to break one rule
// of the appliance (tests/CMakeLists.txt, tests/kbx_check_test.sh); without
// one it keeps them all. None links the platform's libraries, so that each
// loads anywhere.
#include <new>

#include "host/qaro_webapi.h"

namespace {

void Handler(QARO::APIRequest* request, QARO::APIResponse*) {
#if defined(KBX_FIXTURE_NEWER_RUNTIME)
  // Needs GLIBCXX_3.4.29 of the C++ runtime, called where no optimiser can
  // drop it, and not linked with the kit's archive that supplies it.
  if (request == nullptr) std::__throw_bad_array_new_length();
#else
  (void)request;
#endif
}

}  // namespace

#if defined(KBX_FIXTURE_INCOMPLETE_ENTRY)
// An entry without handler before the empty one.
extern "C" QARO_MODULE_EXPORT const QARO::APIEntry gTable[] = {
    {"QARO.KBX.Fixture", 1, "get", nullptr},
    {nullptr, 0, nullptr, nullptr},
};
#else
extern "C" QARO_MODULE_EXPORT const QARO::APIEntry gTable[] = {
    {"QARO.KBX.Fixture", 1, "get", Handler},
    {nullptr, 0, nullptr, nullptr},
};
#endif

#if defined(KBX_FIXTURE_NO_ENTRY)
extern "C" QARO_MODULE_EXPORT const QARO::APIEntry* GetTable() { return gTable; }
#else
const QARO::APIEntry* GetAPITable() { return gTable; }
#endif

#if defined(KBX_FIXTURE_EXTRA_EXPORT)
extern "C" QARO_MODULE_EXPORT int KbxFixtureExtra() { return 1; }
#endif

#if defined(KBX_FIXTURE_TEXT_RELOCATION)
// An absolute address written into the code: the loader has to patch the
// text.
asm(".pushsection .text\n"
    ".balign 8\n"
    ".dc.a gTable\n"
    ".popsection\n");
#endif
