#include "module_reading/own_prefix.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace kbx_reading {

std::string OwnProgram() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) return std::string(self, static_cast<std::size_t>(length));
  // Without /proc (a chroot): the path that the program was run by, which
  // the kernel hands every process, resolved as the current directory was
  // at start-up.
  const auto* run_as = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (run_as == nullptr || realpath(run_as, self) == nullptr) return "";
  return self;
}

std::string OwnPrefix() {
  std::string path = OwnProgram();
  if (path.empty()) return "";
  path.erase(path.rfind('/'));
  path.erase(path.rfind('/') + 1);
  return path;
}

}  // namespace kbx_reading
