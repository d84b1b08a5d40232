#include "devhost/webapi/stderr_line.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace devhost {
namespace {

// Dropped lines not yet told of by a written line.
std::atomic<std::size_t> untold{0};

// Closes a descriptor of its own at the end of the scope.
class OwnDescriptor {
 public:
  explicit OwnDescriptor(int fd) : fd_(fd) {}
  OwnDescriptor(const OwnDescriptor&) = delete;
  OwnDescriptor& operator=(const OwnDescriptor&) = delete;
  ~OwnDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes all of `line` in one call without waiting; true when it was taken
// whole. A line of at most PIPE_BUF bytes goes into a pipe whole or not at
// all.
bool WriteNow(const std::string& line) {
  struct stat status = {};
  if (fstat(STDERR_FILENO, &status) != 0) return false;
  ssize_t written = -1;
  if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
    const OwnDescriptor own(
        open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_APPEND));
    if (own.get() < 0) return false;
    written = write(own.get(), line.data(), line.size());
  } else if (S_ISSOCK(status.st_mode)) {
    written = send(STDERR_FILENO, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } else {
    written = write(STDERR_FILENO, line.data(), line.size());
  }
  return written == static_cast<ssize_t>(line.size());
}

}  // namespace

bool WriteStderrLine(std::string line) {
  const std::size_t before = untold.exchange(0);
  if (before != 0) {
    line += " (" + std::to_string(before) + " earlier lines dropped: stderr took nothing)";
  }
  line += '\n';
  if (WriteNow(line)) return true;
  untold.fetch_add(before + 1);
  return false;
}

}  // namespace devhost
