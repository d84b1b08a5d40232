// serve's log: the line per request, the server's own lines and the HTTP
// library's messages, each escaped and bounded, all through one LogBuffer
// that never waits for stderr (log_buffer.h).
//
// Thread-safe: every method may be called from any thread at once (the
// library's window below has a mutex of its own). Close is called once, by
// the stop; lines added after it are dropped.
#ifndef KBX_DEVHOST_KBX_HOST_SERVE_LOG_H_
#define KBX_DEVHOST_KBX_HOST_SERVE_LOG_H_

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>

#include "devhost/kbx_host/log_buffer.h"

namespace kbx_host {

// The clock of every deadline and window of serve.
using Clock = std::chrono::steady_clock;

// Returns `text` with every byte that could end or forge a log line or
// drive a terminal (controls, DEL, non-ASCII, '"', '\\') written as \xNN,
// cut to at most kMaxLoggedText bytes: a longer one ends in
// "...[N bytes]", N its length as sent.
std::string EscapeForLog(const std::string& text);

// What the log says about one request. Empty texts and zeros are unknown
// and written as "-".
struct RequestLog {
  std::string client;  // ADDR:PORT
  std::string method;
  std::string target;
  unsigned status = 0;
  std::size_t bytes = 0;
  bool has_bytes = false;
  std::string note;  // why the request was not answered normally
};

// Returns the log line of one request:
// kbx-host: CLIENT "METHOD TARGET" STATUS BYTES[ (NOTE)]
std::string LogLineOf(const RequestLog& entry);

class ServeLog {
 public:
  // Makes the log on stderr; `quiet` leaves out the line per request.
  explicit ServeLog(bool quiet) : quiet_(quiet) {}

  ServeLog(const ServeLog&) = delete;
  ServeLog& operator=(const ServeLog&) = delete;

  // Adds a line of the server's own and has it written at once.
  void Line(const std::string& line) {
    buffer_.Add(line);
    buffer_.Flush();
  }

  // Adds a line of the server's own, written with the next ones.
  void Add(const std::string& line) { buffer_.Add(line); }

  // Adds the line of one request, unless quiet.
  void Request(const RequestLog& entry) {
    if (!quiet_) buffer_.Add(LogLineOf(entry));
  }

  // Request for the library's callbacks, which must not throw: a line that
  // there is no memory for is left out.
  void RequestSafely(const RequestLog& entry) noexcept;

  // Says that serve ran out of memory for the request of `client` (its
  // "ADDR:PORT", or null to take it from `address`) and what became of it.
  // A line that there is no memory for is left out.
  void OutOfMemory(const std::string* client, const sockaddr* address, const char* what) noexcept;

  // Adds one of the HTTP library's messages, `format` with `arguments`, as
  // one escaped line, at most kLibraryLinesPerSecond a second (the rest
  // counted, and the count said once lines are let through again). A failed
  // accept() holds the calling thread (the library's listening thread) for
  // kAcceptBackOff: out of descriptors, the library would otherwise retry
  // at once, again and again. Never throws.
  __attribute__((format(printf, 2, 0))) void LibraryMessage(const char* format, va_list arguments);

  // Writes what is held, waiting at most `wait` (LogBuffer::Close).
  void Close(std::chrono::milliseconds wait) { buffer_.Close(wait); }

 private:
  LogBuffer buffer_{STDERR_FILENO};
  const bool quiet_;
  // The library's lines in the current second, and those dropped since the
  // last one let through; guarded by library_lines_mutex_.
  std::mutex library_lines_mutex_;
  Clock::time_point library_window_;
  int library_lines_ = 0;
  std::size_t library_dropped_ = 0;
};

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_SERVE_LOG_H_
