// The log lines of `kbx-host serve`, gathered in memory and written to their
// file by a writer thread of the buffer's own, so that a busy server makes
// one write for many lines, and so that no thread that adds a line ever
// waits for the file: a terminal that is not scrolled, or a pipe whose
// reader stopped reading, holds up the writer alone. The writer writes
// without blocking (a file descriptor of its own on the same pipe or
// terminal, opened non-blocking); while the file takes nothing, the buffer
// holds up to kMaxHeldBytes (the lines being written included) and drops
// the lines beyond, counting them, and once the file takes lines again a
// line says how many were dropped: "kbx-host: N log lines dropped". At the
// close, the lines that the file has not taken by its deadline are counted
// in such a last line (written if the file takes it), so that every line
// is either written or counted; lines added after the close are dropped.
//
// The writer writes what it holds at least every kInterval, at once when it
// holds kFlushBytes, and when asked to by Flush.
//
// Thread-safe: any number of threads may add lines at once; each line is
// kept whole, and the lines of one thread keep their order.
#ifndef KBX_DEVHOST_KBX_HOST_LOG_BUFFER_H_
#define KBX_DEVHOST_KBX_HOST_LOG_BUFFER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace kbx_host {

class LogBuffer {
 public:
  // Makes a buffer that writes to file descriptor `fd` (which it does not
  // close), or drops every line when `fd` is negative.
  explicit LogBuffer(int fd);
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;
  // Close(kCloseWait).
  ~LogBuffer();

  // Adds `line` (with its '\n'). Never waits for the file.
  void Add(const std::string& line);

  // Asks the writer to write out what the buffer holds now; returns at once.
  void Flush();

  // Writes out what the buffer holds, waiting at most `wait` for the file to
  // take it, and ends the writer; later lines are dropped. Returns true when
  // everything was written.
  bool Close(std::chrono::milliseconds wait);

  static constexpr std::size_t kFlushBytes = 64 * 1024;
  static constexpr std::size_t kMaxHeldBytes = 1024 * 1024;
  static constexpr std::chrono::milliseconds kInterval{250};
  static constexpr std::chrono::milliseconds kCloseWait{200};

 private:
  enum class Mode { kDrop, kNonBlocking, kSocket, kPolled, kPlain };

  void Run();
  // Writes what `writing_` holds from `written_` on, until it is all written,
  // `until` has passed or the file fails. Called by the writer alone.
  void WriteOut(std::chrono::steady_clock::time_point until);
  // Writes some of `data`; returns the bytes written, 0 when the file takes
  // nothing now, -1 when it failed for good.
  long WriteSome(const char* data, std::size_t size);
  // At the close's deadline: puts every line not yet written into one last
  // "N log lines dropped" line and tries to write it. Called by the writer,
  // with `mutex_` held.
  void SayUnwritten();

  int fd_ = -1;
  bool own_fd_ = false;
  Mode mode_ = Mode::kDrop;

  std::mutex mutex_;  // guards the members down to the writer
  std::condition_variable wake_;
  std::string held_;
  std::size_t writing_left_ = 0;  // what the writer has yet to write of `writing_`
  std::size_t dropped_ = 0;
  bool flush_asked_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point close_until_;
  std::thread writer_;

  // The writer's own.
  std::string writing_;
  std::size_t written_ = 0;
};

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_LOG_BUFFER_H_
