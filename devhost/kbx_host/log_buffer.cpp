#include "devhost/kbx_host/log_buffer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kbx_host {

namespace {

using Clock = std::chrono::steady_clock;

// How long the writer waits at most for the file before it looks again at
// what it was asked.
constexpr std::chrono::milliseconds kPollSlice{50};
// The end of the close kept for the line that counts the lines left
// unwritten.
constexpr std::chrono::milliseconds kLastLineWait{20};

}  // namespace

LogBuffer::LogBuffer(int fd) {
  if (fd < 0) return;
  struct stat status = {};
  if (fstat(fd, &status) != 0) return;
  if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
    // A description of its own, so that O_NONBLOCK changes nothing for the
    // other processes that share the pipe or terminal.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    fd_ = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ >= 0) {
      own_fd_ = true;
      mode_ = Mode::kNonBlocking;
    } else {
      fd_ = fd;
      mode_ = Mode::kPolled;
    }
  } else if (S_ISSOCK(status.st_mode)) {
    fd_ = fd;
    mode_ = Mode::kSocket;
  } else {
    fd_ = fd;  // a regular file or a device that takes what it is given
    mode_ = Mode::kPlain;
  }
  writer_ = std::thread([this] { Run(); });
}

LogBuffer::~LogBuffer() { Close(kCloseWait); }

void LogBuffer::Add(const std::string& line) {
  if (mode_ == Mode::kDrop) return;
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    // The bound counts what the writer has yet to write as well.
    if (held_.size() + writing_left_ + line.size() > kMaxHeldBytes) {
      ++dropped_;
      return;
    }
    wake = held_.size() < kFlushBytes && held_.size() + line.size() >= kFlushBytes;
    held_ += line;
  }
  if (wake) wake_.notify_one();
}

void LogBuffer::Flush() {
  if (mode_ == Mode::kDrop) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    flush_asked_ = true;
  }
  wake_.notify_one();
}

bool LogBuffer::Close(std::chrono::milliseconds wait) {
  if (mode_ == Mode::kDrop) return true;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!closing_) {
      closing_ = true;
      close_until_ = Clock::now() + wait;
    }
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  bool all_written = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    all_written = held_.empty() && dropped_ == 0 && written_ == writing_.size();
  }
  if (own_fd_) {
    close(fd_);
    own_fd_ = false;
  }
  return all_written;
}

void LogBuffer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, kInterval,
                   [this] { return closing_ || flush_asked_ || held_.size() >= kFlushBytes; });
    flush_asked_ = false;
    const bool last = closing_;
    if (written_ == writing_.size()) {
      // The lines dropped came after all that is held, and before any line
      // that comes once the held ones are taken.
      writing_.swap(held_);
      held_.clear();
      written_ = 0;
      if (dropped_ > 0) {
        writing_ += "kbx-host: " + std::to_string(dropped_) + " log lines dropped\n";
        dropped_ = 0;
      }
      writing_left_ = writing_.size();
    }
    // At the close, the last kLastLineWait is kept for the line that counts
    // what could not be written.
    const Clock::time_point until = last ? close_until_ - kLastLineWait : Clock::now() + kInterval;
    lock.unlock();
    WriteOut(until);
    lock.lock();
    writing_left_ = writing_.size() - written_;
    if (last) {
      const bool done = written_ == writing_.size() && held_.empty() && dropped_ == 0;
      if (done) {
        closed_ = true;
        return;
      }
      if (Clock::now() >= close_until_ - kLastLineWait) {
        closed_ = true;
        SayUnwritten();
        return;
      }
    }
  }
}

void LogBuffer::SayUnwritten() {
  std::size_t lines = dropped_;
  lines += static_cast<std::size_t>(std::count(held_.begin(), held_.end(), '\n'));
  const auto unwritten = writing_.begin() + static_cast<std::ptrdiff_t>(written_);
  lines += static_cast<std::size_t>(std::count(unwritten, writing_.end(), '\n'));
  // A line cut off halfway is ended first, so that the count stands alone.
  const bool cut = written_ > 0 && written_ < writing_.size() && writing_[written_ - 1] != '\n';
  std::string last = cut ? "\n" : "";
  last += "kbx-host: " + std::to_string(lines) + " log lines dropped\n";
  held_.clear();
  dropped_ = lines;  // what Close reports as not written
  writing_ = std::move(last);
  written_ = 0;
  WriteOut(std::max(close_until_, Clock::now() + kLastLineWait / 2));
  writing_left_ = 0;
}

void LogBuffer::WriteOut(Clock::time_point until) {
  while (written_ < writing_.size()) {
    const long n = WriteSome(writing_.data() + written_, writing_.size() - written_);
    if (n < 0) {
      // The file is gone for good (a closed pipe): nothing more can be said.
      written_ = writing_.size();
      return;
    }
    if (n > 0) {
      written_ += static_cast<std::size_t>(n);
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now >= until) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    pollfd polled = {fd_, POLLOUT, 0};
    poll(&polled, 1, static_cast<int>(std::min(left, kPollSlice).count()) + 1);
  }
}

long LogBuffer::WriteSome(const char* data, std::size_t size) {
  ssize_t n = -1;
  switch (mode_) {
    case Mode::kNonBlocking:
    case Mode::kPlain:
      n = write(fd_, data, size);
      break;
    case Mode::kSocket:
      n = send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      break;
    case Mode::kPolled: {
      // A blocking pipe or terminal: a write of at most PIPE_BUF bytes, once
      // poll says there is room for them, does not wait.
      pollfd polled = {fd_, POLLOUT, 0};
      if (poll(&polled, 1, 0) <= 0) return 0;
      n = write(fd_, data, std::min<std::size_t>(size, PIPE_BUF));
      break;
    }
    case Mode::kDrop:
      return -1;
  }
  if (n >= 0) return static_cast<long>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

}  // namespace kbx_host
