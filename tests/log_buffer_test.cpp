// The log buffer of kbx-host serve: lines stay whole and in each writer's
// order under many threads, nothing is written before a flush, a full
// buffer or the interval, and a file that takes nothing never holds up the
// threads that add lines: what does not fit is dropped, counted and said.
#include "devhost/kbx_host/log_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kbx_host {
namespace {

using Clock = std::chrono::steady_clock;

// A scratch file, by its file descriptor.
class ScratchFile {
 public:
  ScratchFile() : file_(std::tmpfile()) {}
  ~ScratchFile() { std::fclose(file_); }
  int fd() const { return fileno(file_); }
  std::string Contents() const {
    std::string text;
    char block[4096];
    ssize_t got = 0;
    off_t at = 0;
    while ((got = pread(fd(), block, sizeof block, at)) > 0) {
      text.append(block, static_cast<std::size_t>(got));
      at += got;
    }
    return text;
  }

 private:
  std::FILE* file_;
};

// Waits up to 2 s for `file` to hold `size` bytes.
bool WaitForSize(const ScratchFile& file, std::size_t size) {
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(2);
  while (file.Contents().size() < size && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return file.Contents().size() == size;
}

TEST(LogBufferTest, WritesWhenFlushedFullOrClosed) {
  ScratchFile file;
  {
    LogBuffer log(file.fd());
    log.Add("one\n");
    log.Add("two\n");
    log.Flush();
    EXPECT_TRUE(WaitForSize(file, 8));
    EXPECT_EQ(file.Contents(), "one\ntwo\n");
    log.Add("three\n");
  }
  EXPECT_EQ(file.Contents(), "one\ntwo\nthree\n");

  LogBuffer log(file.fd());
  const std::size_t before = file.Contents().size();
  const std::string line(1000, 'x');
  std::size_t added = 0;
  while (added < LogBuffer::kFlushBytes) {
    log.Add(line + "\n");
    added += line.size() + 1;
  }
  // Written out well before the interval would have it.
  EXPECT_TRUE(WaitForSize(file, before + added));
}

TEST(LogBufferTest, LinesOfManyThreadsStayWholeAndInOrder) {
  ScratchFile file;
  constexpr int kThreads = 8;
  constexpr int kLines = 5000;
  {
    LogBuffer log(file.fd());
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          log.Add("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
          if (i % 1000 == 0) log.Flush();
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
  }
  std::istringstream lines(file.Contents());
  std::map<int, int> next;  // thread -> its next line number
  std::string word1, word2;
  int thread = 0;
  int line = 0;
  int count = 0;
  while (lines >> word1 >> thread >> word2 >> line) {
    ASSERT_EQ(word1, "thread");
    ASSERT_EQ(word2, "line");
    ASSERT_EQ(line, next[thread]++) << "thread " << thread;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// A pipe that nobody reads: adding lines never waits, closing waits no
// longer than it is told, and once the pipe is read the lines kept come out
// whole, followed by the count of those dropped.
TEST(LogBufferTest, APipeNotReadHoldsUpNoneAndTheDroppedLinesAreCounted) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const std::string line = "kbx-host: " + std::string(90, 'x') + "\n";
  constexpr int kLines = 40000;  // 4 MB, far beyond the pipe and the buffer
  std::string read_back;
  {
    LogBuffer log(pipe_fds[1]);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kLines; ++i) log.Add(line);
    log.Flush();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Read the pipe now, so that the count can be written.
    std::thread reader([&read_back, &pipe_fds] {
      char block[65536];
      ssize_t got = 0;
      while ((got = read(pipe_fds[0], block, sizeof block)) > 0) {
        read_back.append(block, static_cast<std::size_t>(got));
      }
    });
    const Clock::time_point closing = Clock::now();
    EXPECT_TRUE(log.Close(std::chrono::milliseconds(2000)));
    EXPECT_LT(Clock::now() - closing, std::chrono::milliseconds(2500));
    close(pipe_fds[1]);
    reader.join();
  }
  close(pipe_fds[0]);
  // Whole lines, and lines that count the lines dropped where they were
  // dropped: together, every line added.
  std::size_t whole = 0;
  std::size_t dropped = 0;
  std::size_t notes = 0;
  std::istringstream lines(read_back);
  std::string got;
  while (std::getline(lines, got)) {
    if (got + "\n" == line) {
      ++whole;
      continue;
    }
    unsigned long count = 0;
    char tail[32] = "";
    ASSERT_EQ(std::sscanf(got.c_str(), "kbx-host: %lu log lines %31s", &count, tail), 2) << got;
    EXPECT_STREQ(tail, "dropped");
    dropped += count;
    ++notes;
  }
  EXPECT_GT(whole, 0u);
  EXPECT_GE(notes, 1u);
  EXPECT_EQ(whole + dropped, static_cast<std::size_t>(kLines));
  EXPECT_EQ(read_back.back(), '\n');

  // With nobody ever reading, the close gives up after the time it is told.
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  LogBuffer stalled(pipe_fds[1]);
  for (int i = 0; i < kLines; ++i) stalled.Add(line);
  const Clock::time_point closing = Clock::now();
  EXPECT_FALSE(stalled.Close(std::chrono::milliseconds(100)));
  EXPECT_LT(Clock::now() - closing, std::chrono::milliseconds(1000));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// The bound of what the buffer holds: a first line that fills it exactly is
// kept, one byte more and it is dropped and counted.
TEST(LogBufferTest, KeepsALineThatFillsTheBufferAndCountsOneBeyond) {
  static const struct {
    std::size_t size;
    bool kept;
  } kCases[] = {
      {LogBuffer::kMaxHeldBytes - 1, true},
      {LogBuffer::kMaxHeldBytes, true},
      {LogBuffer::kMaxHeldBytes + 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    ScratchFile file;
    const std::string line = std::string(c.size - 1, 'x') + "\n";
    {
      LogBuffer log(file.fd());
      log.Add(line);
    }
    EXPECT_EQ(file.Contents(), c.kept ? line : "kbx-host: 1 log lines dropped\n");
  }
}

// Every kind of file that takes the lines: a socket, and file descriptor 0.
TEST(LogBufferTest, WritesToASocketAndToFileDescriptorZero) {
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  {
    LogBuffer log(sockets[1]);
    log.Add("one\n");
    log.Add("two\n");
    EXPECT_TRUE(log.Close(std::chrono::milliseconds(2000)));
  }
  close(sockets[1]);
  std::string received;
  char block[64];
  ssize_t got = 0;
  while ((got = read(sockets[0], block, sizeof block)) > 0) {
    received.append(block, static_cast<std::size_t>(got));
  }
  close(sockets[0]);
  EXPECT_EQ(received, "one\ntwo\n");

  ScratchFile file;
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(file.fd(), 0), 0);
  {
    LogBuffer log(0);
    log.Add("zero\n");
  }
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(file.Contents(), "zero\n");
}

// The buffer's own descriptor of a pipe is closed once: a descriptor that
// takes its number after Close stays open when the buffer goes.
TEST(LogBufferTest, ClosesItsOwnDescriptorOnce) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  auto log = std::make_unique<LogBuffer>(pipe_fds[1]);
  log->Add("line\n");
  EXPECT_TRUE(log->Close(std::chrono::milliseconds(2000)));
  const int other = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  log.reset();
  EXPECT_NE(fcntl(other, F_GETFD), -1) << "descriptor " << other << " was closed by the buffer";
  close(other);
  // With the write end closed, a line that never came reads as the end.
  close(pipe_fds[1]);
  char block[16] = {};
  EXPECT_EQ(read(pipe_fds[0], block, sizeof block), 5);
  close(pipe_fds[0]);
}

}  // namespace
}  // namespace kbx_host
