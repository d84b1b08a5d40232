#include "devhost/kbx_host/log_buffer.h"

namespace kbx_host {

LogBuffer::LogBuffer(std::FILE* out) : out_(out) {}

LogBuffer::~LogBuffer() { Flush(); }

void LogBuffer::Add(const std::string& line) {
  if (out_ == nullptr) return;
  bool full = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_ += line;
    full = pending_.size() >= kFlushBytes;
  }
  if (full) Flush();
}

void LogBuffer::Flush() {
  if (out_ == nullptr) return;
  const std::lock_guard<std::mutex> write_lock(write_mutex_);
  std::string block;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    block.swap(pending_);
  }
  if (block.empty()) return;
  std::fwrite(block.data(), 1, block.size(), out_);
  std::fflush(out_);
}

}  // namespace kbx_host
