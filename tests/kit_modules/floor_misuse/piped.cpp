// A pipe that closes on exec, through which one byte goes; the way it is
// made is the project's WAY (CMakeLists.txt).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kbx/toolkit.h>

#include <stdexcept>

namespace {

bool MakePipe(int fds[2]) {
#ifdef WAY_pipe2
  return pipe2(fds, O_CLOEXEC) == 0;
#else
  if (pipe(fds) != 0) return false;
  return fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
#endif
}

void RunV1(QARO::APIRequest*, QARO::APIResponse* response) {
  int fds[2];
  bool ok = MakePipe(fds);
  char byte = 0;
  ok = ok && write(fds[1], "x", 1) == 1 && read(fds[0], &byte, 1) == 1 && byte == 'x';
  ok = ok && (fcntl(fds[0], F_GETFD) & FD_CLOEXEC) != 0;
  struct stat info {};
  ok = ok && fstat(fds[0], &info) == 0 && S_ISFIFO(info.st_mode);
  close(fds[0]);
  close(fds[1]);
  try {
    throw std::runtime_error("caught inside");
  } catch (const std::exception&) {
  }
  Json::Value data;
  data["ok"] = ok;
  response->SetSuccess(data);
}

constexpr QARO::APIEntry kTable[] = {
    {"QARO.KBX.Piped", 1, "run", RunV1},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

#ifdef WAY_own_stat
// A module's own stat beside the one the kit's floor supplies.
extern "C" int stat(const char* path, struct stat* buf) { return lstat(path, buf); }
#endif

extern "C" QARO_MODULE_EXPORT const QARO::APIEntry* GetAPITable(void) { return kTable; }
