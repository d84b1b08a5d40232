// Reading the hosts file whole, and only a text that it held (see
// stable_read.h).
#include "devhost/fhost/stable_read.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

namespace dev_fhost {
namespace {

// The longest tick of the coarse real-time clock: 1/HZ, HZ at least 100.
constexpr std::chrono::milliseconds kLongestTick{10};

// The block in which the second read is compared with the first.
constexpr std::size_t kCompareBlock = std::size_t{64} * 1024;

std::int64_t Nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The clock that stamps file times (current_time() in the kernel).
std::int64_t CoarseNow() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return Nanoseconds(now);
}

// Reads up to `size` bytes of `fd` from its start into `text`, fewer when
// the file ends first. Returns false on a read error.
bool ReadFromStart(int fd, off_t size, std::string* text) {
  text->resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < text->size()) {
    const ssize_t n = pread(fd, &(*text)[got], text->size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // shrunk since fstat: a change that the version shows
    got += static_cast<std::size_t>(n);
  }
  text->resize(got);
  return true;
}

// Reads `fd` from its start again and compares it with `text`, up to the
// file's end. Returns kRead when they are the same, byte for byte and in
// length, kChanged when not, kFailed on a read error.
ReadResult CompareFromStart(int fd, const std::string& text) {
  std::unique_ptr<char[]> block(new char[kCompareBlock]);
  std::size_t at = 0;
  for (;;) {
    // One byte more than the text has left, to see that the file ends there.
    const std::size_t want = std::min(kCompareBlock, text.size() - at + 1);
    const ssize_t n = pread(fd, block.get(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::kFailed;
    const auto got = static_cast<std::size_t>(n);
    if (got == 0) return at == text.size() ? ReadResult::kRead : ReadResult::kChanged;
    if (got > text.size() - at || std::memcmp(block.get(), text.data() + at, got) != 0) {
      return ReadResult::kChanged;
    }
    at += got;
  }
}

}  // namespace

bool FileVersion::operator==(const FileVersion& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

FileVersion VersionOf(const struct stat& status) {
  FileVersion version;
  version.device = status.st_dev;
  version.inode = status.st_ino;
  version.size = status.st_size;
  version.modified = status.st_mtim;
  version.changed = status.st_ctim;
  return version;
}

bool WaitUntilAged(const timespec& stamp, std::chrono::milliseconds age) {
  const std::int64_t due = Nanoseconds(stamp) + std::chrono::nanoseconds(age).count();
  const auto give_up = std::chrono::steady_clock::now() + age + kLongestTick;
  for (;;) {
    const std::int64_t left = due - CoarseNow();
    if (left < 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(left), give_up - now));
  }
}

ReadResult ReadStable(int fd, const struct stat& opened, std::string* text, bool* settled) {
  const FileVersion version = VersionOf(opened);
  // A writer of more than one write has had kSettle since its last one.
  WaitUntilAged(opened.st_ctim, kSettle);
  struct stat now = {};
  if (fstat(fd, &now) != 0) return ReadResult::kFailed;
  if (VersionOf(now) != version) return ReadResult::kChanged;  // not worth reading
  const std::int64_t started = CoarseNow();
  if (!ReadFromStart(fd, opened.st_size, text)) return ReadResult::kFailed;
  // Waits for a write in progress to end (see stable_read.h); its answer
  // does not matter (ENXIO for an empty file).
  static_cast<void>(lseek(fd, 0, SEEK_DATA));
  const ReadResult again = CompareFromStart(fd, *text);
  if (again != ReadResult::kRead) return again;
  // A write that started after the first look shows in the version, but
  // for one in the same tick of a coarse clock.
  if (fstat(fd, &now) != 0) return ReadResult::kFailed;
  if (VersionOf(now) != version) return ReadResult::kChanged;
  *settled = Nanoseconds(opened.st_ctim) < started;
  return ReadResult::kRead;
}

}  // namespace dev_fhost
