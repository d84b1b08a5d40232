// Small modules for kbx-check, each built with one define (and, for some,
// one flag: tests/CMakeLists.txt) for one case of tests/kbx_check_test.sh:
// a right module of a kind that teams write, or one that breaks one rule of
// the appliance or misbehaves while it is loaded. Without a define it keeps
// them all. None links the platform's libraries, so that each loads
// anywhere. KBX_FIXTURE_HELPER builds the team's own shared library that
// KBX_FIXTURE_NEEDS_HELPER links. KBX_FIXTURE_PLATFORM_NAME builds a
// stand-in of a platform library that defines KbxFixturePlatformName, two of
// them differently, for KBX_FIXTURE_PLATFORM_ORDER.
#if defined(KBX_FIXTURE_HELPER)

extern "C" __attribute__((visibility("default"))) int KbxFixtureHelper() { return 7; }

#elif defined(KBX_FIXTURE_PLATFORM_NAME)

extern "C" __attribute__((visibility("default"))) const char* KbxFixturePlatformName() {
  return KBX_FIXTURE_PLATFORM_NAME;
}

#else

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#if defined(KBX_FIXTURE_GETRANDOM)
#include <sys/random.h>
#endif
#if defined(KBX_FIXTURE_FILESYSTEM)
#include <filesystem>
#endif

#include "host/qaro_webapi.h"

#if defined(KBX_FIXTURE_NEEDS_HELPER)
extern "C" int KbxFixtureHelper();
#endif
#if defined(KBX_FIXTURE_PRIVATE_RUNTIME)
// The loader's own data, of its private interface (GLIBC_PRIVATE).
extern "C" char _rtld_global_ro[];
#endif
#if defined(KBX_FIXTURE_UNDEFINED_FUNCTION)
// Defined by no library: linked without -z defs, the file names it anyway
// (and a C++ one, whose line shows it demangled too).
extern "C" int KbxFixtureNowhere();
namespace kbx_fixture {
int Nowhere();
}
#endif
#if defined(KBX_FIXTURE_CALLS_PLATFORM)
// A platform function whose library it does not link: the framework loads
// the platform's libraries before any module.
extern "C" int QLIBCErrGet(void);
#endif
#if defined(KBX_FIXTURE_PLATFORM_ORDER)
// Defined by two platform libraries (stand-ins of the test's own), which it
// does not link: the one loaded first binds it, as in the framework's
// process.
extern "C" const char* KbxFixturePlatformName();
#endif
#if defined(KBX_FIXTURE_BAD_HANDLER)
// A "handler" that is a word of writable data, not code (read-only data
// shares the code's segment on some machines).
extern "C" __attribute__((visibility("hidden"))) void KbxFixtureNotCode(QARO::APIRequest*,
                                                                        QARO::APIResponse*);
asm(".pushsection .data\n"
    ".balign 4\n"
    ".globl KbxFixtureNotCode\n"
    ".hidden KbxFixtureNotCode\n"
    "KbxFixtureNotCode:\n"
    ".long 0\n"
    ".popsection\n");
#endif

namespace {

#if defined(KBX_FIXTURE_THREAD_LOCAL) || defined(KBX_FIXTURE_TLS_OPTIMIZED)
thread_local int calls = 0;
#elif defined(KBX_FIXTURE_STATIC_TLS)
// Thread-local storage of the initial-exec model, more than the loader
// keeps spare for libraries loaded later.
__attribute__((tls_model("initial-exec"))) thread_local char block[1 << 20];
#endif

void Handler(QARO::APIRequest* request, QARO::APIResponse*) {
#if defined(KBX_FIXTURE_NEWER_RUNTIME)
  // Needs GLIBCXX_3.4.29 of the C++ runtime, called where no optimiser can
  // drop it, and not linked with the kit's archive that supplies it.
  if (request == nullptr) std::__throw_bad_array_new_length();
#elif defined(KBX_FIXTURE_GETRANDOM)
  // getrandom@GLIBC_2.25, newer than the appliance's C runtime.
  char byte = 0;
  if (request == nullptr) static_cast<void>(getrandom(&byte, 1, 0));
#elif defined(KBX_FIXTURE_FILESYSTEM)
  // std::filesystem of a C++ runtime newer than the appliance's
  // (GLIBCXX_3.4.26), linked without the kit's floor.
  if (request == nullptr) static_cast<void>(std::filesystem::exists("/"));
#elif defined(KBX_FIXTURE_THREAD_LOCAL) || defined(KBX_FIXTURE_TLS_OPTIMIZED)
  if (request == nullptr) ++calls;
#elif defined(KBX_FIXTURE_STATIC_TLS)
  if (request == nullptr) ++block[0];
#elif defined(KBX_FIXTURE_NEEDS_HELPER)
  if (request == nullptr) static_cast<void>(KbxFixtureHelper());
#elif defined(KBX_FIXTURE_UNDEFINED_FUNCTION)
  // And one of the C runtime's, so that its libraries must be found to
  // tell that the other is defined nowhere.
  if (request == nullptr)
    static_cast<void>(KbxFixtureNowhere() + kbx_fixture::Nowhere() + getpid());
#elif defined(KBX_FIXTURE_CALLS_PLATFORM)
  if (request == nullptr) static_cast<void>(QLIBCErrGet());
#elif defined(KBX_FIXTURE_PRIVATE_RUNTIME)
  if (request == nullptr) static_cast<void>(*static_cast<volatile char*>(_rtld_global_ro));
#elif defined(KBX_FIXTURE_STATIC_RUNTIME)
  // Exceptions, so that the runtime linked in brings its own support.
  if (request == nullptr) throw std::runtime_error("fixture");
#else
  (void)request;
#endif
}

#if defined(KBX_FIXTURE_FORK_HELPER) || defined(KBX_FIXTURE_LOOP_IN_LOAD)
// Forks a helper that outlives the load (it would hold kbx-check's pipe),
// and writes "LOADER HELPER" (the process ids) to $KBX_FIXTURE_PIDFILE.
void StartHelper() {
  const char* file = std::getenv("KBX_FIXTURE_PIDFILE");
  if (file == nullptr) return;
  const pid_t helper = fork();
  if (helper == 0) {
    for (;;) pause();
  }
  const std::string temporary = std::string(file) + ".new";
  if (FILE* out = std::fopen(temporary.c_str(), "w")) {
    std::fprintf(out, "%d %d\n", static_cast<int>(getpid()), static_cast<int>(helper));
    std::fclose(out);
    std::rename(temporary.c_str(), file);
  }
}
#endif

#if defined(KBX_FIXTURE_FORK_HELPER)
__attribute__((constructor)) void ForkHelper() { StartHelper(); }
#elif defined(KBX_FIXTURE_LOOP_IN_LOAD)
// Not to be stopped by an alarm of its own process.
__attribute__((constructor)) void LoopInLoad() {
  StartHelper();
  signal(SIGALRM, SIG_IGN);
  for (volatile unsigned long spin = 0;; spin = spin + 1) {
  }
}
#elif defined(KBX_FIXTURE_EXIT_IN_LOAD)
__attribute__((constructor)) void ExitInLoad() { std::exit(0); }
#elif defined(KBX_FIXTURE_SETSID_HELPER)
// Forks, and the child leaves the process group and session (setsid) and
// forks the helper, then ends: the helper is no one's child in the group.
// Writes "LOADER HELPER" to $KBX_FIXTURE_PIDFILE.
__attribute__((constructor)) void SetsidHelper() {
  const char* file = std::getenv("KBX_FIXTURE_PIDFILE");
  int fds[2];
  if (file == nullptr || pipe(fds) != 0) return;
  const pid_t middle = fork();
  if (middle == 0) {
    setsid();
    pid_t helper = fork();
    if (helper == 0) {
      for (;;) pause();
    }
    if (write(fds[1], &helper, sizeof helper) < 0) _exit(1);
    _exit(0);
  }
  pid_t helper = 0;
  close(fds[1]);
  if (read(fds[0], &helper, sizeof helper) != sizeof helper) helper = 0;
  close(fds[0]);
  waitpid(middle, nullptr, 0);
  const std::string temporary = std::string(file) + ".new";
  if (FILE* out = std::fopen(temporary.c_str(), "w")) {
    std::fprintf(out, "%d %d\n", static_cast<int>(getpid()), static_cast<int>(helper));
    std::fclose(out);
    std::rename(temporary.c_str(), file);
  }
}
#endif

}  // namespace

#if defined(KBX_FIXTURE_INCOMPLETE_ENTRY)
// An entry without handler before the empty one.
extern "C" QARO_MODULE_EXPORT const QARO::APIEntry gTable[] = {
    {"QARO.KBX.Fixture", 1, "get", nullptr},
    {nullptr, 0, nullptr, nullptr},
};
#elif defined(KBX_FIXTURE_TWICE_IN_TABLE)
// The first entry declared again as the third.
extern "C" QARO_MODULE_EXPORT const QARO::APIEntry gTable[] = {
    {"QARO.KBX.Fixture", 1, "get", Handler},
    {"QARO.KBX.Fixture", 1, "put", Handler},
    {"QARO.KBX.Fixture", 1, "get", Handler},
    {nullptr, 0, nullptr, nullptr},
};
#elif defined(KBX_FIXTURE_BAD_NAME)
// A method name that is a pointer into nothing (the first page is never
// mapped).
extern "C" QARO_MODULE_EXPORT const QARO::APIEntry gTable[] = {
    {"QARO.KBX.Fixture", 1, "get", Handler},
    {"QARO.KBX.Fixture", 1, reinterpret_cast<const char*>(16), Handler},
    {nullptr, 0, nullptr, nullptr},
};
#elif defined(KBX_FIXTURE_BAD_HANDLER)
extern "C" QARO_MODULE_EXPORT const QARO::APIEntry gTable[] = {
    {"QARO.KBX.Fixture", 1, "get", KbxFixtureNotCode},
    {nullptr, 0, nullptr, nullptr},
};
#elif defined(KBX_FIXTURE_NO_END_ENTRY)
// Two entries and no empty one: what follows in memory is no part of it.
extern "C" QARO_MODULE_EXPORT const QARO::APIEntry gTable[] = {
    {"QARO.KBX.Fixture", 1, "get", Handler},
    {"QARO.KBX.Fixture", 1, "put", Handler},
};
#else
extern "C" QARO_MODULE_EXPORT const QARO::APIEntry gTable[] = {
    {"QARO.KBX.Fixture", 1, "get", Handler},
    {nullptr, 0, nullptr, nullptr},
};
#endif

#if defined(KBX_FIXTURE_NO_ENTRY)
extern "C" QARO_MODULE_EXPORT const QARO::APIEntry* GetTable() { return gTable; }
#elif defined(KBX_FIXTURE_HIDDEN_ENTRY)
// GetAPITable under a version that is not the default one: the framework's
// lookup of the plain name does not find it.
extern "C" QARO_MODULE_EXPORT const QARO::APIEntry* KbxFixtureOldEntry() { return gTable; }
__asm__(".symver KbxFixtureOldEntry,GetAPITable@KBX_FIXTURE_OLD");
#elif defined(KBX_FIXTURE_NULL_TABLE) || defined(KBX_FIXTURE_NEEDS_KIT)
// NEEDS_KIT: links libKBXClient.so (tests/CMakeLists.txt), so that the
// kbx-host command of the line must load it first.
const QARO::APIEntry* GetAPITable() { return nullptr; }
#elif defined(KBX_FIXTURE_THROWING_TABLE)
const QARO::APIEntry* GetAPITable() { throw std::runtime_error("no table today"); }
#elif defined(KBX_FIXTURE_THROWING_OTHER)
// An exception of no std::exception type.
const QARO::APIEntry* GetAPITable() { throw 42; }
#elif defined(KBX_FIXTURE_PLATFORM_ORDER)
// A table only where the first platform library of the framework's order
// (libQAROWebAPI.so) bound the name that two of them define.
const QARO::APIEntry* GetAPITable() {
  const std::string bound = KbxFixturePlatformName();
  if (bound != "libQAROWebAPI.so") {
    throw std::runtime_error("KbxFixturePlatformName bound to " + bound);
  }
  return gTable;
}
#elif defined(KBX_FIXTURE_CRASH_IN_TABLE)
// A crash, not the undefined behaviour sanitizer's report of it.
__attribute__((no_sanitize("undefined"))) const QARO::APIEntry* GetAPITable() {
  // A write through a null pointer, which no optimiser may drop.
  static int* volatile nowhere = nullptr;
  *nowhere = 1;
  return gTable;
}
#else
const QARO::APIEntry* GetAPITable() { return gTable; }
#endif

#if defined(KBX_FIXTURE_EXTRA_EXPORT)
extern "C" QARO_MODULE_EXPORT int KbxFixtureExtra() { return 1; }
#endif
#if defined(KBX_FIXTURE_MANY_EXPORTS)
// Twelve extra exports: ten lines, then one that counts the rest.
#define KBX_FIXTURE_EXPORT(n) \
  extern "C" QARO_MODULE_EXPORT int KbxFixtureExtra##n() { return n; }
KBX_FIXTURE_EXPORT(1)
KBX_FIXTURE_EXPORT(2)
KBX_FIXTURE_EXPORT(3)
KBX_FIXTURE_EXPORT(4)
KBX_FIXTURE_EXPORT(5)
KBX_FIXTURE_EXPORT(6)
KBX_FIXTURE_EXPORT(7)
KBX_FIXTURE_EXPORT(8)
KBX_FIXTURE_EXPORT(9)
KBX_FIXTURE_EXPORT(10)
KBX_FIXTURE_EXPORT(11)
KBX_FIXTURE_EXPORT(12)
#endif

#if defined(KBX_FIXTURE_TEXT_RELOCATION)
// An absolute address written into the code: the loader has to patch the
// text.
asm(".pushsection .text\n"
    ".balign 8\n"
    ".dc.a gTable\n"
    ".popsection\n");
#endif

#endif  // KBX_FIXTURE_HELPER
