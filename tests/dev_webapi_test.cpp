// The framework stand-in's report of a refused second outcome never waits
// for stderr: with stderr a full pipe or socket that nobody reads, every
// call returns, the lines it could not write are counted, and the first line
// that stderr takes again says how many were dropped.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "devhost/webapi/dev_webapi.h"

namespace {

// The two ends of what stands in for stderr, both blocking.
struct Channel {
  int read_end = -1;
  int write_end = -1;
};

Channel MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  return {fds[0], fds[1]};
}

Channel MakeSocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {fds[0], fds[1]};
}

bool SetNonBlocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

// Writes into `fd` until it takes nothing more; leaves it blocking.
bool Fill(int fd) {
  if (!SetNonBlocking(fd, true)) return false;
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  // A last byte at a time, so that not even a short line fits.
  while (write(fd, "x", 1) > 0) {
  }
  const bool full = errno == EAGAIN || errno == EWOULDBLOCK;
  return SetNonBlocking(fd, false) && full;
}

// Reads what `fd` holds now.
std::string Drain(int fd) {
  std::string text;
  char block[4096];
  for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) text.append(block, n);
  return text;
}

// A call of a handler that sets two outcomes.
void RefusedCall() {
  devhost::Response response;
  response.SetSuccess(Json::Value(1));
  response.SetError(7, Json::Value());
}

TEST(DevWebApi, ReportsASecondOutcomeWithoutWaitingForStderr) {
  static const struct {
    const char* name;
    Channel (*make)();
  } kCases[] = {
      {"a pipe", MakePipe},
      {"a socket", MakeSocketPair},
  };
  // Far more than a pipe or socket buffer holds of the line.
  constexpr int kCalls = 3000;
  const std::string line =
      "devhost: a second outcome of one call was refused (error after success)";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Channel channel = c.make();
    ASSERT_GE(channel.read_end, 0);
    ASSERT_TRUE(Fill(channel.write_end));
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(channel.write_end, STDERR_FILENO), STDERR_FILENO);

    std::atomic<int> returned{0};
    std::thread calls([&returned] {
      for (int i = 0; i < kCalls; ++i) {
        RefusedCall();
        ++returned;
      }
    });
    // Generous: the calls take milliseconds; a call that waits for the
    // reader never returns.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (returned.load() < kCalls && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(returned.load(), kCalls);
    // A call stuck in a write is let go by reading.
    ASSERT_TRUE(SetNonBlocking(channel.read_end, true));
    while (returned.load() < kCalls) {
      Drain(channel.read_end);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    calls.join();
    Drain(channel.read_end);

    // With room again, the next line is written and tells of the dropped.
    RefusedCall();
    EXPECT_EQ(Drain(channel.read_end), line + " (" + std::to_string(kCalls) +
                                           " earlier lines dropped: stderr took nothing)\n");
    RefusedCall();
    EXPECT_EQ(Drain(channel.read_end), line + "\n");

    ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
    close(saved);
    close(channel.read_end);
    close(channel.write_end);
  }
}

}  // namespace
