// Development stand-in of the host discovery library. The known hosts come
// from a JSON file named by the environment variable QARO_FHOST_FILE: one
// object mapping each host key text to its IP address text.
//
// QAROFHOSTDumpHost refreshes one table of known hosts, shared by all
// threads under a mutex, and QAROFHOSTGet2Hash copies that table into the
// caller's hash, so a list call reads and parses the file at most once. A
// refresh reads the file again only when it is another file or has changed:
// when its device, inode, size, modification time or change time differ
// from those of the last read; an unchanged file costs one stat per refresh.
// A file that changes while it is read is read again (a bounded number of
// times), and a failed refresh keeps the last good table (see Refresh).
//
// The file is trusted only as far as it is checked, and anything else is
// the platform's read error (QLIBC_ERR_FHOST_READ: not a regular file,
// larger than kMaxHostsFileBytes, cannot be opened or read) or format error
// (QLIBC_ERR_FHOST_FORMAT): it must be one JSON object, comments allowed,
// with nothing after it, no key twice, no value nested in another, and a
// text without NUL for every key and every IP address. A refused file is
// named on stderr with the reason, one line, once until a refresh succeeds
// or the reason changes ("libQAROFHost: hosts file FILE refused: REASON").
// No exception leaves the library's functions.
//
// The hosts are listed in the order of their keys' bytes (memcmp, a key
// that is a prefix of another first), whatever their order in the file.
#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <rapidjson/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devhost/qlibc/dev_qlibc.h"
#include "host/qaro_fhost.h"

namespace {

constexpr char kHostsFileVariable[] = "QARO_FHOST_FILE";

// The largest hosts file read, checked before reading: a few hundred
// thousand hosts.
constexpr off_t kMaxHostsFileBytes = off_t{64} << 20;

// How many times a refresh reads a file that changes while it is read.
constexpr int kMaxReads = 3;
// How long a refresh waits before it looks again at a file that it read
// whole and could not parse.
constexpr std::chrono::milliseconds kSettle{10};

// The reader's nesting limit: the hosts object and its members. A value
// nested inside a member is refused where it starts, however deep it goes.
constexpr int kMaxNesting = 2;

using Hosts = std::vector<std::pair<std::string, std::string>>;

// What tells one version of the hosts file from another.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified = {};
  timespec changed = {};

  bool operator==(const FileVersion& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

FileVersion VersionOf(const struct stat& status) {
  FileVersion version;
  version.device = status.st_dev;
  version.inode = status.st_ino;
  version.size = status.st_size;
  version.modified = status.st_mtim;
  version.changed = status.st_ctim;
  return version;
}

// The table of known hosts as the last refresh left it.
struct KnownHosts {
  std::mutex mutex;
  bool valid = false;
  FileVersion version;
  std::shared_ptr<const Hosts> hosts;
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

// Reads up to `size` bytes of `fd` into `text`. Returns false on a read error.
bool ReadAll(int fd, off_t size, std::string* text) {
  text->resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < text->size()) {
    const ssize_t n = read(fd, &(*text)[got], text->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // shrunk since fstat; what is there is checked
    got += static_cast<std::size_t>(n);
  }
  text->resize(got);
  return true;
}

// Parses and checks the text of a hosts file into `hosts` with JsonCpp's
// strict reader, the judge of what a hosts file may be: a file that
// ParseWellFormedHosts does not take is judged here, and so gets the answer
// and the reason it always got. Releases the text once parsed. Returns 0, or
// QLIBC_ERR_FHOST_FORMAT with the reason in `why`.
int ParseHostsStrictly(std::string text, Hosts* hosts, std::string* why) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = true;
  builder["allowTrailingCommas"] = false;
  builder["strictRoot"] = true;
  builder["allowDroppedNullPlaceholders"] = false;
  builder["allowNumericKeys"] = false;
  builder["allowSingleQuotes"] = false;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  builder["allowSpecialFloats"] = false;
  builder["stackLimit"] = kMaxNesting;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      // The reader's first message, on one line.
      errors = errors.substr(0, errors.find_first_of("\n", errors.find('\n') + 1));
      for (char& c : errors) {
        if (c == '\n') c = ' ';
      }
      *why = "not JSON as a hosts file must be: " + errors;
      return QLIBC_ERR_FHOST_FORMAT;
    }
  } catch (const Json::Exception&) {
    *why = "a value nested inside a member";  // beyond kMaxNesting
    return QLIBC_ERR_FHOST_FORMAT;
  }
  std::string().swap(text);
  if (!root.isObject()) {
    *why = "not one JSON object";
    return QLIBC_ERR_FHOST_FORMAT;
  }
  Hosts parsed;
  parsed.reserve(root.size());
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it->isString()) {
      *why = "the member \"" + it.name() + "\" is not a text";
      return QLIBC_ERR_FHOST_FORMAT;
    }
    std::string key = it.name();
    std::string ip = it->asString();
    // The platform's hash takes NUL-terminated texts: a NUL would cut a key
    // or an IP short and could merge two hosts.
    if (key.find('\0') != std::string::npos || ip.find('\0') != std::string::npos) {
      *why = "a NUL (\\u0000) in a key or an IP address";
      return QLIBC_ERR_FHOST_FORMAT;
    }
    parsed.emplace_back(std::move(key), std::move(ip));
  }
  *hosts = std::move(parsed);
  return 0;
}

// The members of a hosts file as RapidJSON's event parser hands them: an
// object at the root whose members are all texts without NUL.
// Any other event stops the parse, so a nested value never gets deeper than
// its start.
class HostsHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, HostsHandler> {
 public:
  explicit HostsHandler(Hosts* hosts) : hosts_(hosts) {}
  bool StartObject() { return depth_++ == 0; }
  bool Key(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    if (std::memchr(text, '\0', length) != nullptr) return false;
    hosts_->emplace_back(std::string(text, length), std::string());
    return true;
  }
  bool String(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    if (depth_ != 1 || std::memchr(text, '\0', length) != nullptr) return false;
    hosts_->back().second.assign(text, length);
    return true;
  }
  bool EndObject(rapidjson::SizeType /*members*/) {
    --depth_;
    return true;
  }
  // Every other event: a value that is not a member's text.
  bool Default() { return false; }

 private:
  Hosts* hosts_;
  int depth_ = 0;
};

// Takes the common, well-formed hosts file fast: parses `text` with
// RapidJSON's event parser into `hosts`, sorted by key. Returns false for any
// text that it cannot vouch for, whether or not JsonCpp's strict reader
// would take it: anything that is not one object of texts without NUL,
// duplicate keys, anything that RapidJSON refuses (it reads a subset of
// what JsonCpp reads: no raw control characters in a text, no lax numbers
// such as 01 or 1e400, no high surrogate before an escape that is not a low
// one), a NUL byte anywhere (RapidJSON takes it for the end of the text),
// and any '/': comments are left to the strict reader, since the two read
// them differently (RapidJSON takes one between a key and its colon, and a
// lone carriage return does not end a // comment for it). Outside comments
// both take the same four whitespace characters. On such a text
// ParseHostsStrictly decides.
bool ParseWellFormedHosts(const std::string& text, Hosts* hosts) {
  if (text.find_first_of(std::string("\0/", 2)) != std::string::npos) return false;
  // JsonCpp skips a UTF-8 byte order mark at the start.
  static constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
  const std::size_t start = text.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
  rapidjson::StringStream stream(text.c_str() + start);
  // Room for the members at once, as many as the text's quotes tell (four
  // each), but no more than one per 16 bytes of text, fewer than a file of
  // that size may hold: a comment or a text may hold any number of quotes.
  const auto quotes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '"'));
  hosts->reserve(std::min(quotes / 4, text.size() / 16));
  HostsHandler handler(hosts);
  rapidjson::Reader reader;
  // No kParseValidateEncodingFlag: like JsonCpp, texts are taken as bytes.
  if (reader.Parse<rapidjson::kParseNoFlags>(stream, handler).IsError()) return false;
  // JsonCpp's object map orders its keys as std::string does: memcmp over
  // the shorter length, then the shorter first. Equal keys end up side by
  // side.
  std::sort(
      hosts->begin(), hosts->end(),
      [](const Hosts::value_type& a, const Hosts::value_type& b) { return a.first < b.first; });
  return std::adjacent_find(hosts->begin(), hosts->end(),
                            [](const Hosts::value_type& a, const Hosts::value_type& b) {
                              return a.first == b.first;
                            }) == hosts->end();
}

// Parses and checks the text of a hosts file into `hosts`. Returns 0, or
// QLIBC_ERR_FHOST_FORMAT with the reason in `why`.
int ParseHosts(std::string text, Hosts* hosts, std::string* why) {
  if (ParseWellFormedHosts(text, hosts)) return 0;
  Hosts().swap(*hosts);
  return ParseHostsStrictly(std::move(text), hosts, why);
}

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

// Writes the line that names a refused hosts file, unless the last refusal
// was the same; an empty `why` (a refresh that succeeded) forgets it.
void Report(const char* path, const std::string& why) {
  static std::mutex mutex;
  static std::string last;
  const std::string line =
      why.empty() ? ""
                  : "libQAROFHost: hosts file " + std::string(path) + " refused: " + why + "\n";
  std::lock_guard<std::mutex> lock(mutex);
  if (line == last) return;
  last = line;
  if (!line.empty()) WriteWithoutWaiting(line);
}

// Reads the hosts file into the table unless the table holds this version
// of it already, and puts the table's hosts into `*hosts`. Returns 0 or the
// error code. A file that changed while it was read (its version after the
// read is not the one before, or a moment after a read that does not parse)
// is read again, up to kMaxReads times; when it changed each time, or
// cannot be opened or read, the call is answered from the last good table if
// there is one. A file that does not parse and stays as it is is a format
// error. A failure never empties the table.
int Refresh(std::shared_ptr<const Hosts>* hosts) {
  const char* path = std::getenv(kHostsFileVariable);
  if (path == nullptr || *path == '\0') return QLIBC_ERR_FHOST_NO_FILE;
  KnownHosts& table = Table();
  const auto last_good = [&table](std::shared_ptr<const Hosts>* found) {
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.hosts == nullptr) return false;
    *found = table.hosts;
    return true;
  };
  // A file that cannot be opened or read is reported; the call is answered
  // from the last good table when there is one, else it fails as a read.
  const auto unreadable = [&last_good, path](std::shared_ptr<const Hosts>* found,
                                             const std::string& why) {
    Report(path, why);
    return last_good(found) ? 0 : QLIBC_ERR_FHOST_READ;
  };
  const auto held = [&table](const struct stat& status, std::shared_ptr<const Hosts>* found) {
    std::lock_guard<std::mutex> lock(table.mutex);
    if (!table.valid || !(table.version == VersionOf(status))) return false;
    *found = table.hosts;
    return true;
  };
  // While the file is unchanged a call costs one stat and no open.
  struct stat status = {};
  if (stat(path, &status) == 0 && S_ISREG(status.st_mode) && held(status, hosts)) return 0;
  for (int read = 0; read < kMaxReads; ++read) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file
    // reads as usual.
    const FileDescriptor file(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0 || fstat(file.get(), &status) != 0) {
      return unreadable(hosts, std::string("cannot be opened: ") + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) return unreadable(hosts, "not a regular file");
    if (status.st_size > kMaxHostsFileBytes) return unreadable(hosts, "larger than 64 MiB");
    // What was opened may be the version held after all (the path changed
    // between the two looks).
    if (held(status, hosts)) return 0;
    const FileVersion version = VersionOf(status);
    std::string text;
    if (!ReadAll(file.get(), status.st_size, &text)) {
      return unreadable(hosts, std::string("cannot be read: ") + std::strerror(errno));
    }
    struct stat after = {};
    if (fstat(file.get(), &after) != 0 || !(VersionOf(after) == version)) continue;
    auto parsed = std::make_shared<Hosts>();
    std::string why;
    const int code = ParseHosts(std::move(text), parsed.get(), &why);
    if (code != 0) {
      // A file rewritten in place may have been read whole between two of
      // its writer's writes: looked at again a moment later, it has changed.
      std::this_thread::sleep_for(kSettle);
      if (stat(path, &after) == 0 && !(VersionOf(after) == version)) continue;
      Report(path, why);
      return code;
    }
    Report(path, "");
    std::lock_guard<std::mutex> lock(table.mutex);
    table.valid = true;
    table.version = version;
    table.hosts = parsed;
    *hosts = std::move(parsed);
    return 0;
  }
  return unreadable(hosts, "changed while it was read, " + std::to_string(kMaxReads) + " times");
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
      if (table.valid) hosts = table.hosts;
    }
    // Without an earlier refresh (or after a failed one), refresh here.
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
