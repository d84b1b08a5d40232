// The discovery stand-in in-process: its language, by its parser;
// its calls from many threads while the hosts file is rewritten in place;
// how often it reads a file that it refuses, and the lines it writes on
// stderr.
//
// The stand-in keeps one table per process; every test here names a hosts
// file of its own, so that none sees another's table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "devhost/fhost/hosts_parse.h"
#include "devhost/qlibc/dev_qlibc.h"
#include "host/qaro_fhost.h"
#include "host/qaro_libc.h"
#include "tests/scratch_directory.h"

namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

using dev_fhost::Hosts;

// True when `line` is printable ASCII alone.
bool IsPrintable(const std::string& line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Texts that a hosts file may and may not hold: the hosts of each that is
// taken, the start of the reason for each that is refused.
TEST(HostsParse, TakesTheLanguageThatTheDocsState) {
  static const struct {
    const char* name;
    std::string text;
    Hosts hosts;      // when taken
    std::string why;  // the start of the reason; empty when taken
  } kCases[] = {
      {"keys that share a prefix",
       R"({"ab":"3","a b":"2","b":"4","a":"1"})",
       {{"a", "1"}, {"a b", "2"}, {"ab", "3"}, {"b", "4"}},
       ""},
      {"an empty object", "{}", {}, ""},
      {"an empty key", R"({"":"1"})", {{"", "1"}}, ""},
      {"escapes and a surrogate pair",
       R"({"k\"\\\b\f\n\r\t\ud83d\ude00":"10\u002e0"})",
       {{"k\"\\\b\f\n\r\t\xF0\x9F\x98\x80", "10.0"}},
       ""},
      {"an escaped slash", R"({"a\/b":"1"})", {{"a/b", "1"}}, ""},
      {"an escaped backslash before a u", R"({"\\uDC00":"1"})", {{"\\uDC00", "1"}}, ""},
      {"a byte order mark", "\xEF\xBB\xBF{\"a\":\"1\"}", {{"a", "1"}}, ""},
      {"comments",
       "/* hosts */{\"b\":\"2\", // two\r\"a\":\"1\"} // end",
       {{"a", "1"}, {"b", "2"}},
       ""},
      {"a raw tab in a key", "{\"a\tb\":\"1\"}", {{"a\tb", "1"}}, ""},
      {"the raw bytes of a surrogate half",
       "{\"\xED\xB0\x80\":\"1\"}",
       {{"\xED\xB0\x80", "1"}},
       ""},
      {"a trailing comma", R"({"a":"1",})", {}, "a trailing comma (line 1, column 9)"},
      {"a trailing comma after an empty key", R"({"":"a",})", {}, "a trailing comma"},
      {"a trailing comma after an empty key and a comment",
       "{\"\":\"a\", /* , */ }",
       {},
       "a trailing comma"},
      {"text after a NUL", std::string("{\"a\":\"b\"}\0junk", 15), {}, "a NUL byte in the file"},
      {"a NUL at the end", std::string("{\"a\":\"b\"}\0", 10), {}, "a NUL byte in the file"},
      {"a NUL in a comment", std::string("{\"a\":\"b\"} /*\0*/", 16), {}, "a NUL byte in the file"},
      {"an escaped NUL in a key",
       R"({"a\u0000b":"1"})",
       {},
       "a NUL (\\u0000) in a key or an IP address"},
      {"a high surrogate before another escape",
       R"({"a":"\uD800\u0041"})",
       {},
       "a broken surrogate pair"},
      {"a high surrogate before another high one",
       R"({"a":"\ud800\udbff"})",
       {},
       "a broken surrogate pair"},
      {"a lone low surrogate", R"({"a":"x\uDC00"})", {}, "a broken surrogate pair"},
      {"a lone low surrogate in a key", R"({"\udfff":"1"})", {}, "a broken surrogate pair"},
      {"a lone high surrogate", R"({"a":"\uD800"})", {}, "not JSON as a hosts file must be: "},
      {"a member that is no text", R"({"a":1})", {}, "the member \"a\" is not a text"},
      {"a line feed in the key of a member that is no text",
       R"({"a\nb":1})",
       {},
       "the member \"a\\x0ab\" is not a text"},
      {"an escape sequence for the terminal",
       R"({"\u001b[31m":1})",
       {},
       "the member \"\\x1b[31m\" is not a text"},
      {"quotes, backslashes and bytes beyond ASCII",
       R"({"q\"\\\u00e9":1})",
       {},
       "the member \"q\\\"\\\\\\xc3\\xa9\" is not a text"},
      {"a long key",
       "{\"" + std::string(100, 'k') + "\":1}",
       {},
       "the member \"" + std::string(64, 'k') + "...\" is not a text"},
      {"of two members that are no texts, the first in key order",
       R"({"b":true,"c":"1","a":null})",
       {},
       "the member \"a\" is not a text"},
      {"a lax number", R"({"b":"1","a":01})", {}, "the member \"a\" is not a text"},
      {"a value nested in a member", R"({"a":["1"]})", {}, "a value nested inside a member"},
      {"an empty object in a member", R"({"a":{}})", {}, "a value nested inside a member"},
      {"a key twice",
       R"({"a":"1","b":"2","a":"3"})",
       {},
       "not JSON as a hosts file must be: the key \"a\" given twice"},
      // Comments stand where space may, but not between a key and its colon,
      // and never for a comma.
      {"comments everywhere space may be",
       "//\n/**/{/**/\"a\"\t: /**/\"1\"/**/,/**/\"b\":\"2\"//\r\n}/* end */",
       {{"a", "1"}, {"b", "2"}},
       ""},
      {"a comment between a key and its colon",
       R"({"a" /**/ : "1"})",
       {},
       "not JSON as a hosts file must be: line 1, column 6: "},
      {"a comment for a comma",
       R"({"a":"1" /**/ "b":"2"})",
       {},
       "not JSON as a hosts file must be: line 1, column 15: "},
      {"a comment and a bracket for a comma",
       R"({"a":"1" /**/ ] "b":"2"})",
       {},
       "not JSON as a hosts file must be: line 1, column 15: "},
      {"a comment that does not end",
       "{\"a\":\"1\"} /* end",
       {},
       "not JSON as a hosts file must be: line 1, column 11: "},
      {"a comment that ends where it begins",
       "{\"a\":\"1\"}/*/",
       {},
       "not JSON as a hosts file must be: "},
      {"a slash alone", "{\"a\":\"1\"}/", {}, "not JSON as a hosts file must be: "},
      {"the place on a later line",
       "{\n  \"a\":\"1\"\n  \"b\":\"2\"}",
       {},
       "not JSON as a hosts file must be: line 3, column 3: "},
      // Texts of JSON that no hosts file is.
      {"nothing", "", {}, "not JSON as a hosts file must be: line 1, column 1: "},
      {"space alone", " \n", {}, "not JSON as a hosts file must be: line 2, column 1: "},
      {"a text at the root", R"("a")", {}, "not JSON as a hosts file must be: "},
      {"an array at the root", R"(["10.0.0.1"])", {}, "not one JSON object"},
      {"an object not closed", R"({"a":"1")", {}, "not JSON as a hosts file must be: "},
      {"a text not closed", R"({"a":"1)", {}, "not JSON as a hosts file must be: "},
      {"a key not closed", R"({"a)", {}, "not JSON as a hosts file must be: "},
      {"a colon missing", R"({"a" "1"})", {}, "not JSON as a hosts file must be: "},
      {"a value missing", R"({"a":})", {}, "not JSON as a hosts file must be: "},
      {"two commas", R"({"a":"1",,"b":"2"})", {}, "not JSON as a hosts file must be: "},
      {"a comma alone", "{,}", {}, "not JSON as a hosts file must be: "},
      {"single quotes", "{'a':'1'}", {}, "not JSON as a hosts file must be: "},
      {"a key that is no text", R"({1:"a"})", {}, "not JSON as a hosts file must be: "},
      {"a bare word", R"({"a":tru})", {}, "not JSON as a hosts file must be: "},
      {"a special number", R"({"a":NaN})", {}, "not JSON as a hosts file must be: "},
      {"a bad escape", R"({"a":"\x"})", {}, "not JSON as a hosts file must be: "},
      {"a short \\u escape", R"({"a":"\u12"})", {}, "not JSON as a hosts file must be: "},
      {"a second object", R"({"a":"1"} {"b":"2"})", {}, "not JSON as a hosts file must be: "},
      {"a brace too many", R"({"a":"1"}})", {}, "not JSON as a hosts file must be: "},
      {"half a byte order mark", "\xEF\xBB{}", {}, "not JSON as a hosts file must be: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Hosts hosts = {{"kept", "on refusal"}};
    std::string why;
    const int code = dev_fhost::ParseHosts(c.text, &hosts, &why);
    if (c.why.empty()) {
      EXPECT_EQ(code, 0) << why;
      EXPECT_EQ(hosts, c.hosts);
    } else {
      EXPECT_EQ(code, QLIBC_ERR_FHOST_FORMAT);
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
      EXPECT_TRUE(IsPrintable(why)) << why;
      EXPECT_EQ(hosts, Hosts({{"kept", "on refusal"}}));
    }
  }
}

// What one call of the stand-in answered: DumpHost's result and the hosts
// that Get2Hash gave, key=ip in the order of their keys.
struct Answer {
  int dump = 0;
  int error = 0;  // QLIBCErrGet after a failed DumpHost
  std::vector<std::string> hosts;
};

Answer Call() {
  Answer answer;
  answer.dump = QAROFHOSTDumpHost();
  if (answer.dump != 0) {
    answer.error = QLIBCErrGet();
    return answer;
  }
  QLIBC_SZHASH* hash = QLIBCSzHashAlloc(16);
  QLIBC_SZLIST* keys = QLIBCSzListAlloc(16);
  if (hash != nullptr && keys != nullptr && QAROFHOSTGet2Hash(&hash) == 0 &&
      QLIBCSzHashEnumKey(hash, &keys) == 0) {
    for (int i = 0; i < keys->count; ++i) {
      const char* key = QLIBCSzListGet(keys, i);
      const char* ip = QLIBCSzHashGetValue(hash, key);
      answer.hosts.push_back(std::string(key) + "=" + (ip != nullptr ? ip : "(none)"));
    }
  } else {
    answer.dump = -2;  // Get2Hash failed after DumpHost succeeded
  }
  QLIBCSzListFree(keys);
  QLIBCSzHashFree(hash);
  return answer;
}

// Redirects the process's stderr (descriptor 2) into a file for as long as
// it lives; Text() returns what was written so far.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    if (file >= 0 && saved_ >= 0) dup2(file, STDERR_FILENO);
    if (file >= 0) close(file);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  std::string Text() const {
    std::fflush(stderr);
    std::string text;
    FILE* file = std::fopen(path_.c_str(), "rb");
    if (file == nullptr) return text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
      text.append(buffer, n);
    std::fclose(file);
    return text;
  }
  // Returns the lines written so far, without their '\n'.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = Text();
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Counts the reads of a file's data, by anyone, from the moment it is made:
// inotify queues an access event at each read, and merges one into the one
// before only when nothing came between, so with the opens and closes
// watched too, each open that reads the file counts once.
class ReadCounter {
 public:
  explicit ReadCounter(const std::string& path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, path.c_str(), IN_ACCESS | IN_OPEN | IN_CLOSE);
  }
  ~ReadCounter() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Returns the opens that read since the last call.
  int Take() {
    int reads = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if ((event->mask & IN_ACCESS) != 0) ++reads;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return reads;
  }

 private:
  int fd_ = -1;
};

// Runs body(index) on `threads` threads that start together and joins them.
template <typename Body>
void RunTogether(int threads, Body body) {
  std::atomic<int> waiting{threads};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      body(t);
    });
  }
  for (std::thread& thread : running) thread.join();
}

// A hosts file in `version`: the same keys, and the same size, in every
// version; every IP names the version.
std::string HostsVersion(int version, int hosts) {
  std::string text = "{";
  for (int i = 0; i < hosts; ++i) {
    char member[64];
    std::snprintf(member, sizeof member, "%s\"host%05d\":\"10.%d.0.1\"", i > 0 ? "," : "", i,
                  version);
    text += member;
  }
  return text + "}\n";
}

// Returns the version that every IP of `answer` names, or -1 when they name
// more than one (an answer made of two versions of the file) or the answer
// lacks hosts.
int VersionOf(const Answer& answer, int hosts) {
  if (answer.dump != 0 || static_cast<int>(answer.hosts.size()) != hosts) return -1;
  int version = -1;
  for (const std::string& host : answer.hosts) {
    const std::size_t at = host.find("=10.");
    if (at == std::string::npos) return -1;
    const int named = std::atoi(host.c_str() + at + 4);
    if (version >= 0 && named != version) return -1;
    version = named;
  }
  return version;
}

// A refused file is read and parsed once per version, however many calls
// ask, at once or one after another, and named on stderr once per version;
// a call answered from the last good table says so, once, and never says
// that it was refused. The lines stay one line of printable text whatever
// the file's name holds.
TEST(DevFhost, JudgesEachVersionOnceAndSaysSoOnce) {
  ScratchDirectory scratch("dev_fhost_test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string path = scratch.path() + "/ho\nst\x1b.json";
  const std::string shown = "libQAROFHost: hosts file " + scratch.path() + "/ho\\x0ast\\x1b.json ";
  // Two versions of the same size, refused for the same reason.
  const std::string versions[] = {R"({"a":"10.0.0.1",})", R"({"a":"10.0.0.2",})"};
  Hosts none;
  std::string why;
  ASSERT_EQ(dev_fhost::ParseHosts(versions[0], &none, &why), QLIBC_ERR_FHOST_FORMAT);
  const std::string refused = shown + "refused: " + why;
  ASSERT_TRUE(WriteFile(path, versions[0]));
  ReadCounter reads(path);
  ASSERT_TRUE(reads.ok());
  ASSERT_EQ(setenv("QARO_FHOST_FILE", path.c_str(), 1), 0);
  StderrCapture stderr_lines(scratch.path() + "/stderr");

  std::atomic<int> refusals{0};
  RunTogether(8, [&](int) {
    const Answer answer = Call();
    refusals += answer.dump != 0 && answer.error == QLIBC_ERR_FHOST_FORMAT ? 1 : 0;
  });
  for (int i = 0; i < 3; ++i) {
    const Answer answer = Call();
    EXPECT_EQ(answer.error, QLIBC_ERR_FHOST_FORMAT);
  }
  EXPECT_EQ(refusals.load(), 8);
  EXPECT_EQ(reads.Take(), 1);
  EXPECT_EQ(stderr_lines.Lines(), std::vector<std::string>({refused}));

  // Another version, refused for the same reason: read once and named again.
  ASSERT_TRUE(WriteFile(path, versions[1]));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call().error, QLIBC_ERR_FHOST_FORMAT);
  EXPECT_EQ(reads.Take(), 1);
  EXPECT_EQ(stderr_lines.Lines(), std::vector<std::string>({refused, refused}));

  // Taken: no line.
  ASSERT_TRUE(WriteFile(path, R"({"a":"10.0.0.3"})"));
  EXPECT_EQ(Call().hosts, std::vector<std::string>({"a=10.0.0.3"}));
  EXPECT_EQ(stderr_lines.Lines().size(), 2u);

  // Not a file now, then gone: each answered from the last good table and
  // said once per reason.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  const std::string kept = "; answered from the last table read whole (1 hosts)";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call().hosts, std::vector<std::string>({"a=10.0.0.3"}));
  ASSERT_EQ(rmdir(path.c_str()), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call().hosts, std::vector<std::string>({"a=10.0.0.3"}));
  EXPECT_EQ(stderr_lines.Lines(),
            std::vector<std::string>(
                {refused, refused, shown + "not read again: not a regular file" + kept,
                 shown + "not read again: cannot be opened: No such file or directory" + kept}));
  for (const std::string& line : stderr_lines.Lines()) EXPECT_TRUE(IsPrintable(line)) << line;
  unsetenv("QARO_FHOST_FILE");
}

// Sixteen threads call while the file is rewritten in place, again and
// again, with another version of the same size: device, inode, size and
// (within the clock's tick) the times stay as they were, so only what was
// read tells a read that overlapped a write. The writer writes in bursts,
// each followed by a pause in which the file stays as the burst left it. No
// answer may mix two versions, no call may fail (the first call read the
// file whole), and once the writes stop a call answers with the last version.
TEST(DevFhost, NeverAnswersWithAFileReadWhileItWasRewritten) {
  static const struct {
    const char* name;
    bool halves;  // two pwrites, the second half first; else one pwrite
  } kCases[] = {
      {"one pwrite each time", false},
      {"the second half, then the first", true},
  };
  constexpr int kHosts = 20000;
  constexpr int kVersions = 3;
  std::string versions[kVersions];
  for (int v = 0; v < kVersions; ++v) versions[v] = HostsVersion(v, kHosts);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch("dev_fhost_test");
    ASSERT_FALSE(scratch.path().empty());
    const std::string path = scratch.path() + "/hosts.json";
    ASSERT_TRUE(WriteFile(path, versions[0]));
    ASSERT_EQ(setenv("QARO_FHOST_FILE", path.c_str(), 1), 0);
    StderrCapture stderr_lines(scratch.path() + "/stderr");
    ASSERT_EQ(VersionOf(Call(), kHosts), 0);

    std::atomic<bool> writing{true};
    std::atomic<long> answers{0};
    std::atomic<long> mixed{0};
    std::atomic<long> failed{0};
    int last = 0;
    std::thread writer([&] {
      const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      for (int burst = 0, write = 0; fd >= 0 && burst < 300; ++burst) {
        for (int i = 0; i < 1; ++i, ++write) {
          last = (write * 7 + burst) % kVersions;
          const std::string& text = versions[last];
          const std::size_t half = c.halves ? text.size() / 2 : 0;
          EXPECT_EQ(pwrite(fd, text.data() + half, text.size() - half, static_cast<off_t>(half)),
                    static_cast<ssize_t>(text.size() - half));
          if (half > 0) {
            EXPECT_EQ(pwrite(fd, text.data(), half, 0), static_cast<ssize_t>(half));
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (fd >= 0) close(fd);
      writing = false;
    });
    // Half of the threads only refresh, as often as they can, so that a
    // write is noticed while it is still going on; the others check answers.
    RunTogether(16, [&](int thread) {
      while (writing && thread % 2 == 0) {
        if (QAROFHOSTDumpHost() != 0) failed.fetch_add(1);
      }
      while (writing) {
        const Answer answer = Call();
        answers.fetch_add(1);
        if (answer.dump != 0) {
          failed.fetch_add(1);
        } else if (VersionOf(answer, kHosts) < 0) {
          mixed.fetch_add(1);
        }
      }
    });
    writer.join();
    EXPECT_GT(answers.load(), 0);
    EXPECT_EQ(mixed.load(), 0) << "of " << answers.load() << " answers";
    EXPECT_EQ(failed.load(), 0) << "of " << answers.load() << " answers";
    EXPECT_EQ(VersionOf(Call(), kHosts), last);
  }
  unsetenv("QARO_FHOST_FILE");
}

// One pwrite of the next version that stalls in the middle, on a fault in
// its writer's buffer (held by userfaultfd until the test lets it go), with
// the file's times stamped at its start: a call meanwhile reads the first
// part of the new version and the rest of the old one, twice alike, with
// the file's version as it stays. The call must wait for the write, or
// answer from the last good table, never with the mix.
TEST(DevFhost, WaitsForAWriteStalledInTheMiddle) {
  const int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
  if (uffd < 0) GTEST_SKIP() << "userfaultfd is not allowed here: " << std::strerror(errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{uffd};
  uffdio_api api = {};
  api.api = UFFD_API;
  ASSERT_EQ(ioctl(uffd, UFFDIO_API, &api), 0) << std::strerror(errno);

  constexpr int kHosts = 4000;
  const std::string old_text = HostsVersion(0, kHosts);
  const std::string new_text = HostsVersion(1, kHosts);
  ScratchDirectory scratch("dev_fhost_test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string path = scratch.path() + "/hosts.json";
  ASSERT_TRUE(WriteFile(path, old_text));
  ASSERT_EQ(setenv("QARO_FHOST_FILE", path.c_str(), 1), 0);
  ASSERT_EQ(VersionOf(Call(), kHosts), 0);

  // The writer's buffer: the first half of its pages hold the new text, the
  // others are missing until the fault is served.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t pages = (new_text.size() + page - 1) / page;
  ASSERT_GE(pages, 4u);
  const std::size_t present = pages / 2 * page;
  void* mapped =
      mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  struct Unmapper {
    void* at;
    std::size_t size;
    ~Unmapper() { munmap(at, size); }
  } unmapper{mapped, pages * page};
  char* const buffer = static_cast<char*>(mapped);
  std::memcpy(buffer, new_text.data(), present);
  uffdio_register held = {};
  held.range.start = reinterpret_cast<std::uintptr_t>(buffer + present);
  held.range.len = pages * page - present;
  held.mode = UFFDIO_REGISTER_MODE_MISSING;
  ASSERT_EQ(ioctl(uffd, UFFDIO_REGISTER, &held), 0) << std::strerror(errno);

  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::thread writer([&] {
    EXPECT_EQ(pwrite(fd, buffer, new_text.size(), 0), static_cast<ssize_t>(new_text.size()));
  });
  // The writer's fault: the write has begun and wrote its first half.
  pollfd polled = {uffd, POLLIN, 0};
  const bool faulted = poll(&polled, 1, 20000) == 1;
  uffd_msg fault = {};
  EXPECT_TRUE(faulted && read(uffd, &fault, sizeof fault) == sizeof fault);
  EXPECT_EQ(fault.event, UFFD_EVENT_PAGEFAULT);

  std::future<Answer> during = std::async(std::launch::async, Call);
  // Time for the call to read the file as it is now, or to get stuck
  // waiting for the write: either way it has seen the stalled write.
  during.wait_for(std::chrono::milliseconds(500));
  // Lets the write go on: the missing pages with the rest of the new text.
  std::vector<char> rest(held.range.len, '\0');
  std::memcpy(rest.data(), new_text.data() + present, new_text.size() - present);
  uffdio_copy copy = {};
  copy.dst = held.range.start;
  copy.src = reinterpret_cast<std::uintptr_t>(rest.data());
  copy.len = held.range.len;
  EXPECT_EQ(ioctl(uffd, UFFDIO_COPY, &copy), 0) << std::strerror(errno);
  writer.join();
  close(fd);
  const Answer answer = during.get();
  EXPECT_EQ(answer.dump, 0);
  EXPECT_GE(VersionOf(answer, kHosts), 0) << "an answer of two versions";
  EXPECT_EQ(VersionOf(Call(), kHosts), 1);
  unsetenv("QARO_FHOST_FILE");
}

}  // namespace
