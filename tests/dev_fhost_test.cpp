// The discovery stand-in in-process: its calls from many threads while the
// hosts file is rewritten in place, how often it reads a file that it
// refuses, and the lines it writes on stderr.
//
// The stand-in keeps one table per process; every test here names a hosts
// file of its own, so that none sees another's table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devhost/qlibc/dev_qlibc.h"
#include "host/qaro_fhost.h"
#include "host/qaro_libc.h"

namespace {

class ScratchDirectory {
 public:
  ScratchDirectory() {
    char name[] = "/tmp/dev_fhost_test.XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~ScratchDirectory() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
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

// Counts the times that a file is opened, by anyone, from the moment it is
// made (inotify queues an event at each open).
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  }
  ~OpenCounter() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Returns the opens since the last call.
  int Take() {
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if ((event->mask & IN_OPEN) != 0) ++opens;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return opens;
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
    ScratchDirectory scratch;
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
      for (int burst = 0, write = 0; fd >= 0 && burst < 150; ++burst) {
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

}  // namespace
