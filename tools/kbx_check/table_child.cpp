#include "tools/kbx_check/table_child.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "module_reading/table_reader.h"

namespace kbx_check {

namespace {

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int RunTableChild(int argc, char** argv) {
  if (argc < 1) return 2;
  // The platform's libraries (and libKBXClient.so for a module that links
  // it) first, into the global scope: an installed module without RUNPATH
  // finds them as in the framework's process.
  for (int i = 1; i < argc; ++i) dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL);
  std::vector<QARO::APIEntry> entries;
  std::string error;
  void* handle = kbx_reading::ReadModuleTable(argv[0], &entries, &error);
  WriteAll(kTableChildOutput, handle == nullptr ? error : kTableRead);
  // No destructor of the module runs: what it does at unload is not the
  // question, and a crash there would hide the answer.
  _exit(0);
}

}  // namespace kbx_check
