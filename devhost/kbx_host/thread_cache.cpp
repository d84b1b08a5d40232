/*
 * Restarts the program through execv with a changed environment, and uses a second variable both
 * to mark the restarted run and to carry the user's setting across. Call it before other threads
 * exist, since it changes the environment.
 */
#include "devhost/kbx_host/thread_cache.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "module_reading/own_prefix.h"

namespace kbx_host {
namespace {

constexpr char kTunables[] = "GLIBC_TUNABLES";
// Set in the program started again: '-' when the user had no
// GLIBC_TUNABLES, '+' and the user's value when they had.
constexpr char kUsersTunables[] = "KBX_HOST_USERS_GLIBC_TUNABLES";

bool NamesTheCacheSize(const char* tunables) {
  return tunables != nullptr && std::strstr(tunables, "glibc.malloc.tcache_count") != nullptr;
}

void PutTheUsersTunablesBack(const char* saved) {
  if (saved[0] == '+') {
    setenv(kTunables, saved + 1, 1);
  } else {
    unsetenv(kTunables);
  }
  unsetenv(kUsersTunables);
}

}  // namespace

void StartWithLargerThreadCache(char** argv) {
  // Tested first: in the restarted run GLIBC_TUNABLES names the cache size, so the check below
  // would return without restoring it.
  if (const char* saved = std::getenv(kUsersTunables)) {
    PutTheUsersTunablesBack(saved);
    return;
  }
  const char* users = std::getenv(kTunables);
  if (NamesTheCacheSize(users) || std::getenv("LD_PRELOAD") != nullptr ||
      getauxval(AT_SECURE) != 0) {
    return;
  }
  const std::string program = kbx_reading::OwnProgram();
  if (program.empty()) return;
  // A set but empty value is saved as "+", distinct from "-" for unset.
  const std::string saved = users != nullptr ? std::string("+") + users : std::string("-");
  const std::string tunables = users != nullptr && users[0] != '\0'
                                   ? std::string(users) + ":" + kThreadCacheTunable
                                   : std::string(kThreadCacheTunable);
  if (setenv(kUsersTunables, saved.c_str(), 1) != 0) return;
  if (setenv(kTunables, tunables.c_str(), 1) == 0) execv(program.c_str(), argv);
  // Reached only when setenv or execv failed, as a successful execv does not return.
  PutTheUsersTunablesBack(saved.c_str());
}

}  // namespace kbx_host
