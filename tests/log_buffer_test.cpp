// The log buffer of kbx-host serve: lines stay whole and in each writer's
// order under many threads, nothing is written before a flush or a full
// buffer, and the destructor writes what is left.
#include "devhost/kbx_host/log_buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kbx_host {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Returns everything written to `file` so far.
std::string Contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char block[4096];
  size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
  std::fseek(file, 0, SEEK_END);
  return text;
}

TEST(LogBufferTest, WritesOnlyWhenFlushedFullOrDestroyed) {
  File file(std::tmpfile());
  ASSERT_NE(file, nullptr);
  {
    LogBuffer log(file.get());
    log.Add("one\n");
    log.Add("two\n");
    EXPECT_EQ(Contents(file.get()), "");
    log.Flush();
    EXPECT_EQ(Contents(file.get()), "one\ntwo\n");
    log.Add("three\n");
  }
  EXPECT_EQ(Contents(file.get()), "one\ntwo\nthree\n");

  LogBuffer log(file.get());
  const std::string line(1000, 'x');
  const size_t before = Contents(file.get()).size();
  size_t added = 0;
  while (Contents(file.get()).size() == before && added < 2 * LogBuffer::kFlushBytes) {
    log.Add(line + "\n");
    added += line.size() + 1;
  }
  // Written out by the line that filled it.
  EXPECT_GE(added, LogBuffer::kFlushBytes);
  EXPECT_LT(added, LogBuffer::kFlushBytes + line.size() + 1);
  EXPECT_EQ(Contents(file.get()).size(), before + added);
}

TEST(LogBufferTest, LinesOfManyThreadsStayWholeAndInOrder) {
  File file(std::tmpfile());
  ASSERT_NE(file, nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 5000;
  {
    LogBuffer log(file.get());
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
  std::istringstream lines(Contents(file.get()));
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

}  // namespace
}  // namespace kbx_host
