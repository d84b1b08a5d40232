// The log buffer's bound and its close, with a pipe that its reader reads
// as it pleases: the bound counts every byte the buffer holds (the lines
// being written included), and after the close every line added before it
// is either in the file or counted in the last "N log lines dropped" line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "devhost/kbx_host/log_buffer.h"

namespace kbx_host {
namespace {

// Line `i` of the tests: numbered, 100 bytes with its '\n'.
std::string Line(int i) {
  std::string line = "kbx-host: line " + std::to_string(i) + " ";
  line.resize(99, 'x');
  return line + "\n";
}

// Reads what `fd` holds now, without waiting, up to `most` bytes.
std::size_t ReadNow(int fd, std::size_t most, std::string* into) {
  std::size_t taken = 0;
  char block[4096];
  while (taken < most) {
    const ssize_t got = read(fd, block, std::min(sizeof block, most - taken));
    if (got <= 0) break;
    into->append(block, static_cast<std::size_t>(got));
    taken += static_cast<std::size_t>(got);
  }
  return taken;
}

// The numbers of the whole lines in `text`, and the sum of the N of its
// "N log lines dropped" lines.
void Tally(const std::string& text, std::set<int>* lines, std::size_t* dropped) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    if (line.rfind("kbx-host: line ", 0) == 0 && line.size() == 99) {
      lines->insert(std::stoi(line.substr(15)));
    } else if (line.find(" log lines dropped") != std::string::npos) {
      *dropped += std::stoul(line.substr(10));
    }
    at = end + 1;
  }
}

// The pipe is read a little after the buffer is full, so that the writer
// takes what it held; what the buffer then takes again stays within its
// bound, counted with what is being written.
TEST(LogBufferBoundTest, TheBoundCountsTheLinesBeingWritten) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const auto pipe_size = static_cast<std::size_t>(fcntl(fds[1], F_GETPIPE_SZ));
  std::string read_back;
  int added = 0;
  {
    LogBuffer log(fds[1]);
    const int per_round = static_cast<int>(2 * LogBuffer::kMaxHeldBytes / 100);
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < per_round; ++i) log.Add(Line(added++));
      // Room for the writer's next write, and the time (several of its
      // intervals) to take what the buffer holds.
      ReadNow(fds[0], LogBuffer::kFlushBytes + pipe_size, &read_back);
      std::this_thread::sleep_for(4 * LogBuffer::kInterval);
    }
    // Everything kept comes out once the pipe is read to the end.
    std::set<int> kept;
    std::size_t dropped = 0;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      while (reading) {
        ReadNow(fds[0], 1 << 20, &read_back);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    log.Add(Line(added++));
    log.Close(std::chrono::seconds(20));
    reading = false;
    reader.join();
    ReadNow(fds[0], 1 << 24, &read_back);
    Tally(read_back, &kept, &dropped);
    EXPECT_EQ(kept.size() + dropped, static_cast<std::size_t>(added));
    // Until the last line, the rounds read at most 3 * (kFlushBytes +
    // pipe_size) and the pipe held pipe_size more; whatever the writer did
    // meanwhile, the buffer itself never held more than its bound. So the
    // lines kept are at most the bound, what was read and what the pipe held
    // (a buffer that does not count the lines being written keeps up to
    // twice its bound).
    const std::size_t most =
        (LogBuffer::kMaxHeldBytes + 3 * (LogBuffer::kFlushBytes + pipe_size) + pipe_size) / 100 + 1;
    EXPECT_LE(kept.size(), most) << kept.size() << " lines kept of " << added;
  }
  close(fds[0]);
  close(fds[1]);
}

// At the close, the lines that the pipe did not take by the deadline are
// counted in a last line, which comes out once the pipe has room.
TEST(LogBufferBoundTest, TheCloseCountsEveryLineItCouldNotWrite) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::string read_back;
  constexpr int kLines = 5000;  // 500 kB: more than the pipe holds, less than the bound
  LogBuffer log(fds[1]);
  for (int i = 0; i < kLines; ++i) log.Add(Line(i));
  // A reader that takes a little at a time, so that the pipe has room for
  // the last line but never for all that is held.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      ReadNow(fds[0], 512, &read_back);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_FALSE(log.Close(std::chrono::milliseconds(50)));
  log.Add(Line(kLines));  // after the close: dropped
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  reading = false;
  reader.join();
  ReadNow(fds[0], 1 << 24, &read_back);
  std::set<int> kept;
  std::size_t dropped = 0;
  Tally(read_back, &kept, &dropped);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(kept.size() + dropped, static_cast<std::size_t>(kLines)) << read_back.substr(0, 300);
  const std::size_t last = read_back.rfind("kbx-host: ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(read_back.substr(last),
            "kbx-host: " + std::to_string(dropped) + " log lines dropped\n");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace kbx_host
