// The log lines of `kbx-host serve`, gathered in memory and written to their
// file in blocks, so that a busy server makes one write for many lines
// instead of one for each. The owner flushes at least once a second; the
// buffer flushes itself when it grows large and when it is destroyed.
//
// Thread-safe: any number of threads may add lines at once; each line is
// kept whole.
#ifndef KBX_DEVHOST_KBX_HOST_LOG_BUFFER_H_
#define KBX_DEVHOST_KBX_HOST_LOG_BUFFER_H_

#include <cstdio>
#include <mutex>
#include <string>

namespace kbx_host {

class LogBuffer {
 public:
  // Makes a buffer that writes to `out`, or drops every line when `out` is
  // null.
  explicit LogBuffer(std::FILE* out);
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;
  ~LogBuffer();

  // Adds `line` (with its '\n'); writes the buffer out once it holds
  // kFlushBytes or more.
  void Add(const std::string& line);

  // Writes out what the buffer holds. Lines added meanwhile wait for the next
  // flush rather than for the write.
  void Flush();

  // The size at which Add writes the buffer out.
  static constexpr std::size_t kFlushBytes = 64 * 1024;

 private:
  std::FILE* const out_;
  std::mutex write_mutex_;  // held while writing, so that blocks keep their order
  std::mutex mutex_;        // guards pending_
  std::string pending_;
};

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_LOG_BUFFER_H_
