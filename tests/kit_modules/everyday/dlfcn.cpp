// dlopen, dlsym and dladdr: the C library's strlen found by name, and the
// module's own handler found by address.
#include <dlfcn.h>

#include <cstring>

#include "row.h"

namespace {

void Run(QARO::APIRequest*, QARO::APIResponse* response) {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  using Length = std::size_t (*)(const char*);
  const auto length = libc != nullptr ? reinterpret_cast<Length>(dlsym(libc, "strlen")) : nullptr;
  Dl_info info{};
  const bool named = dladdr(reinterpret_cast<void*>(&Run), &info) != 0 &&
                     info.dli_fname != nullptr &&
                     std::strstr(info.dli_fname, "everyday_dlfcn") != nullptr;
  const bool found = length != nullptr && length("seven!!") == 7;
  if (libc != nullptr) dlclose(libc);
  Report(response, found && named, info.dli_fname != nullptr ? info.dli_fname : dlerror());
}

}  // namespace

EVERYDAY_MODULE("run", Run)
