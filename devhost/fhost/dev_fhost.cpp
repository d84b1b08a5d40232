// Development stand-in of the host discovery library. The known hosts come
// from a JSON file named by the environment variable QARO_FHOST_FILE: one
// object mapping each host key text to its IP address text (the language is
// hosts_parse.h's).
//
// QAROFHOSTDumpHost refreshes one table of known hosts, shared by all
// threads, and QAROFHOSTGet2Hash copies that table into the caller's hash,
// so a list call reads and parses the file at most once. A refresh reads the
// file again only when it is another file or has changed: when its device,
// inode, size, modification time or change time differ from those of the
// last file judged; an unchanged file, taken or refused, costs one stat per
// refresh, so a refused file is parsed once per change. One refresh reads
// at a time; a call that waited for it takes its answer when it began after
// the call, judged the file as it still is, or found it unreadable or
// changing each time. A read is trusted only when the file held what was
// read for the whole read (stable_read.h), and a file that changes while it
// is read is read again, a bounded number of times.
//
// The file is trusted only as far as it is checked, and anything else is
// the platform's read error (QLIBC_ERR_FHOST_READ: not a regular file,
// larger than kMaxHostsFileBytes, cannot be opened or read, changed while it
// was read each time) or format error (QLIBC_ERR_FHOST_FORMAT). A format
// error refuses the call; a read error is answered from the last good table
// when there is one, which the failure never empties. A refused call names
// the file on stderr with the reason, one line of printable text
// ("libQAROFHost: hosts file FILE refused: REASON"), and a call answered
// from the last good table says so ("... not read again: REASON; answered
// from ..."), each once per version of the file and reason, until a refresh
// succeeds. No exception leaves the library's functions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "devhost/fhost/hosts_parse.h"
#include "devhost/fhost/stable_read.h"
#include "devhost/qlibc/dev_qlibc.h"
#include "host/qaro_fhost.h"

namespace {

using dev_fhost::FileVersion;
using dev_fhost::Hosts;
using dev_fhost::VersionOf;

constexpr char kHostsFileVariable[] = "QARO_FHOST_FILE";

// The largest hosts file read, checked before reading: a few hundred
// thousand hosts.
constexpr off_t kMaxHostsFileBytes = off_t{64} << 20;

// How many times a refresh reads a file that changes while it is read.
constexpr int kMaxReads = 3;

// How old a file that was read whole and does not parse must be before it
// is refused: a file rewritten in place by more than one write (truncated,
// then written) holds a text of no version between two of its writer's
// writes, for as long as the writer takes, which on a busy machine can be
// a while.
constexpr std::chrono::milliseconds kRefusalAge{200};

// What the stand-in knows of the hosts file, shared by all threads.
struct KnownHosts {
  std::mutex mutex;  // guards the members below
  // The last good table: the hosts of the last file taken. Never emptied.
  std::shared_ptr<const Hosts> hosts;
  // The last version judged: taken (code 0, its table is `hosts`) or
  // refused for its format (code). Unless `settled`, a change within the
  // same tick of the clock would not change the version: it is then trusted
  // only by calls that began before the refresh that judged it.
  bool judged = false;
  FileVersion version;
  bool settled = false;
  int code = 0;
  std::uint64_t judged_by = 0;  // the refresh that judged it
  // How many refreshes have begun and ended; the last one that ended, and
  // its answer: `last_code`, and with 0 the hosts of `hosts`; whether it
  // found the file unreadable or changing each time.
  std::uint64_t begun = 0;
  std::uint64_t ended = 0;
  std::uint64_t last_ended = 0;
  int last_code = 0;
  bool last_unreadable = false;

  // Held by the one refresh that reads the file, taken before `mutex`.
  std::mutex reading;
};

KnownHosts& Table() {
  static KnownHosts table;
  return table;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes `line` to stderr without ever waiting for it: the caller may be a
// server's network thread, and a pipe or terminal that nobody reads must not
// hold it. On a pipe or terminal the line goes through a non-blocking
// description of its own (the process's stderr keeps its flags) and is
// dropped when it does not fit; anything else takes it as it comes.
void WriteWithoutWaiting(const std::string& line) {
  struct stat status = {};
  if (fstat(STDERR_FILENO, &status) != 0) return;
  if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) {
    std::fputs(line.c_str(), stderr);
    return;
  }
  const FileDescriptor own(open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (own.get() < 0) return;
  // A line that does not fit now is dropped (EAGAIN); a pipe takes one of
  // less than PIPE_BUF bytes whole or not at all.
  const ssize_t written = write(own.get(), line.data(), line.size());
  static_cast<void>(written);
}

// Writes `line` unless the last line written was the same and for the same
// version of the file (both without one when `version` is null); an empty
// `line` (a refresh that succeeded) forgets the last one.
void Report(const std::string& line, const FileVersion* version) {
  static std::mutex mutex;
  static std::string last;
  static bool last_has_version = false;
  static FileVersion last_version;
  std::lock_guard<std::mutex> lock(mutex);
  const bool has_version = version != nullptr;
  if (line == last && has_version == last_has_version &&
      (!has_version || *version == last_version)) {
    return;
  }
  last = line;
  last_has_version = has_version;
  if (has_version) last_version = *version;
  if (!line.empty()) WriteWithoutWaiting(line);
}

std::string FileLine(const char* path, const std::string& what) {
  return "libQAROFHost: hosts file " + dev_fhost::Printable(path, std::string::npos) + " " + what +
         "\n";
}

// Records the judgment of `version` by the refresh numbered `refresh`; a
// taken file's `parsed` becomes the last good table.
void Judge(std::uint64_t refresh, const FileVersion& version, bool settled, int code,
           std::shared_ptr<const Hosts> parsed) {
  KnownHosts& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.judged = true;
  table.version = version;
  table.settled = settled;
  table.code = code;
  table.judged_by = refresh;
  ++table.ended;
  table.last_ended = refresh;
  table.last_code = code;
  table.last_unreadable = false;
  if (parsed != nullptr) table.hosts = std::move(parsed);
}

// The answer for a call that began when `since` refreshes had begun, when
// the table's last judgment is of the version that `status` describes and
// may be trusted by that call. Returns false when there is none.
bool Judged(const struct stat& status, std::uint64_t since, std::shared_ptr<const Hosts>* hosts,
            int* code) {
  KnownHosts& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (!table.judged || table.version != VersionOf(status) ||
      (!table.settled && table.judged_by <= since)) {
    return false;
  }
  *code = table.code;
  if (table.code == 0) *hosts = table.hosts;
  return true;
}

// Where a call was when it began: the refreshes begun and ended by then.
struct CallStart {
  std::uint64_t begun = 0;
  std::uint64_t ended = 0;
};

// Begins a refresh for a call that began at `since`, unless the last
// refresh, which ended while the call waited for it, answers the call too:
// when it began after the call, it looked at the file during the call; when
// it found the file unreadable or changing each time, it did so at the end,
// during the call. Returns true with that answer, or false with the new
// refresh's number in `*refresh`.
bool AnsweredMeanwhile(const CallStart& since, std::uint64_t* refresh,
                       std::shared_ptr<const Hosts>* hosts, int* code) {
  KnownHosts& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.last_ended > since.begun || (table.last_unreadable && table.ended > since.ended)) {
    *code = table.last_code;
    if (table.last_code == 0) *hosts = table.hosts;
    return true;
  }
  *refresh = ++table.begun;
  return false;
}

// Answers a call whose file cannot be read now (`why`) from the last good
// table, saying so, or refuses it as a read error when there is none; the
// answer of the refresh numbered `refresh`.
int Unreadable(std::uint64_t refresh, const char* path, const std::string& why,
               std::shared_ptr<const Hosts>* hosts) {
  KnownHosts& table = Table();
  std::shared_ptr<const Hosts> last_good;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    last_good = table.hosts;
    ++table.ended;
    table.last_ended = refresh;
    table.last_code = last_good != nullptr ? 0 : QLIBC_ERR_FHOST_READ;
    table.last_unreadable = true;
  }
  if (last_good == nullptr) {
    Report(FileLine(path, "refused: " + why), nullptr);
    return QLIBC_ERR_FHOST_READ;
  }
  Report(FileLine(path, "not read again: " + why + "; answered from the last table read whole (" +
                            std::to_string(last_good->size()) + " hosts)"),
         nullptr);
  *hosts = std::move(last_good);
  return 0;
}

// Reads the hosts file into the table unless the table has judged this
// version of it already, and puts the table's hosts into `*hosts`. Returns 0
// or the error code (see the file's comment).
int Refresh(std::shared_ptr<const Hosts>* hosts) {
  const char* path = std::getenv(kHostsFileVariable);
  if (path == nullptr || *path == '\0') return QLIBC_ERR_FHOST_NO_FILE;
  KnownHosts& table = Table();
  CallStart since;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    since.begun = table.begun;
    since.ended = table.ended;
  }
  // While the file is unchanged a call costs one stat and no open.
  struct stat status = {};
  int code = 0;
  if (stat(path, &status) == 0 && S_ISREG(status.st_mode) &&
      Judged(status, since.begun, hosts, &code)) {
    return code;
  }
  const std::lock_guard<std::mutex> one_reader(table.reading);
  // Judged while this call waited, as the file is now.
  if (stat(path, &status) == 0 && S_ISREG(status.st_mode) &&
      Judged(status, since.begun, hosts, &code)) {
    return code;
  }
  std::uint64_t refresh = 0;
  if (AnsweredMeanwhile(since, &refresh, hosts, &code)) return code;
  for (int read = 0; read < kMaxReads; ++read) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file
    // reads as usual.
    const FileDescriptor file(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0 || fstat(file.get(), &status) != 0) {
      return Unreadable(refresh, path, std::string("cannot be opened: ") + std::strerror(errno),
                        hosts);
    }
    if (!S_ISREG(status.st_mode)) return Unreadable(refresh, path, "not a regular file", hosts);
    if (status.st_size > kMaxHostsFileBytes) {
      return Unreadable(refresh, path, "larger than 64 MiB", hosts);
    }
    std::string text;
    bool settled = false;
    const dev_fhost::ReadResult result = dev_fhost::ReadStable(file.get(), status, &text, &settled);
    if (result == dev_fhost::ReadResult::kFailed) {
      return Unreadable(refresh, path, std::string("cannot be read: ") + std::strerror(errno),
                        hosts);
    }
    if (result == dev_fhost::ReadResult::kChanged) continue;
    const FileVersion version = VersionOf(status);
    auto parsed = std::make_shared<Hosts>();
    std::string why;
    code = dev_fhost::ParseHosts(std::move(text), parsed.get(), &why);
    if (code != 0) {
      dev_fhost::WaitUntilAged(status.st_ctim, kRefusalAge);
      struct stat now = {};
      if (stat(path, &now) != 0 || VersionOf(now) != version) continue;
      Judge(refresh, version, settled, code, nullptr);
      Report(FileLine(path, "refused: " + why), &version);
      return code;
    }
    Judge(refresh, version, settled, 0, parsed);
    Report("", nullptr);
    *hosts = std::move(parsed);
    return 0;
  }
  return Unreadable(refresh, path,
                    "changed while it was read, " + std::to_string(kMaxReads) + " times", hosts);
}

// What a body returns when the error is recorded already.
constexpr int kErrorRecorded = -1;

// Runs `body` (returning 0, an error code or kErrorRecorded) and records its
// error. Returns 0 or -1; no exception passes.
template <typename Body>
int Guarded(Body body) {
  int code = 0;
  try {
    code = body();
  } catch (const std::bad_alloc&) {
    code = QLIBC_ERR_NOMEM;
  } catch (...) {
    code = QLIBC_ERR_FHOST_READ;
  }
  if (code == 0) return 0;
  if (code != kErrorRecorded) QLIBCErrSet(code);
  return -1;
}

}  // namespace

extern "C" {

int QAROFHOSTDumpHost(void) {
  return Guarded([] {
    std::shared_ptr<const Hosts> hosts;
    return Refresh(&hosts);
  });
}

int QAROFHOSTGet2Hash(QLIBC_SZHASH** hash) {
  if (hash == nullptr || *hash == nullptr) {
    QLIBCErrSet(QLIBC_ERR_INVALID);
    return -1;
  }
  return Guarded([hash] {
    std::shared_ptr<const Hosts> hosts;
    {
      KnownHosts& table = Table();
      std::lock_guard<std::mutex> lock(table.mutex);
      hosts = table.hosts;
    }
    // Without a good table yet, refresh here.
    if (hosts == nullptr) {
      const int code = Refresh(&hosts);
      if (code != 0) return code;
    }
    for (const auto& host : *hosts) {
      if (QLIBCSzHashSet(*hash, host.first.c_str(), host.second.c_str()) != 0) {
        return kErrorRecorded;
      }
    }
    return 0;
  });
}

}  // extern "C"
