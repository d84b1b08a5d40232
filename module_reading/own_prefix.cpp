#include "module_reading/own_prefix.h"

#include <limits.h>
#include <unistd.h>

namespace kbx_reading {

std::string OwnProgram() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "";
  return std::string(self, static_cast<std::size_t>(length));
}

std::string OwnPrefix() {
  std::string path = OwnProgram();
  if (path.empty()) return "";
  path.erase(path.rfind('/'));
  path.erase(path.rfind('/') + 1);
  return path;
}

}  // namespace kbx_reading
