#include "devhost/kbx_host/serve_log.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "devhost/kbx_host/listen_address.h"

namespace kbx_host {

namespace {

// The most bytes that one client text takes in a log line, escapes
// included.
constexpr std::size_t kMaxLoggedText = 2048;
// The HTTP library's own log lines: at most this many a second; the lines
// beyond are counted, and the count is said once lines are let through
// again.
constexpr int kLibraryLinesPerSecond = 10;
// Out of descriptors, the library retries accept() at once, again and
// again: each failure holds the listening thread this long, so that the
// retries do not spin.
constexpr std::chrono::milliseconds kAcceptBackOff{20};

// How the HTTP library's message about a request it refuses begins; the
// status follows.
constexpr char kRefusedRequestMessage[] = "Error processing request (HTTP response code is %u";
// How the library's message about a connection that ended mid-request
// begins; the request's own line says so already.
constexpr char kClosedMessage[] = "Connection socket is closed";
// How the library's messages about a failed accept() begin.
constexpr char kAcceptFailedMessage[] = "Error accepting connection";
constexpr char kResourceLimitMessage[] = "Hit process or system resource limit";

}  // namespace

std::string EscapeForLog(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xf];
    } else {
      escaped += c;
    }
  }
  if (escaped.size() <= kMaxLoggedText) return escaped;
  const std::string note = "...[" + std::to_string(text.size()) + " bytes]";
  std::size_t cut = kMaxLoggedText - note.size();
  // Not inside an escape: a '\\' in the output always starts one.
  const std::size_t backslash = escaped.rfind('\\', cut - 1);
  if (backslash != std::string::npos && backslash + 4 > cut) cut = backslash;
  escaped.resize(cut);
  return escaped + note;
}

std::string LogLineOf(const RequestLog& entry) {
  std::string line = "kbx-host: " + EscapeForLog(entry.client) + " \"";
  line += entry.method.empty() ? "-" : EscapeForLog(entry.method);
  if (!entry.target.empty()) line += " " + EscapeForLog(entry.target);
  line += "\" ";
  line += entry.status == 0 ? "-" : std::to_string(entry.status);
  line += entry.has_bytes ? " " + std::to_string(entry.bytes) : " -";
  if (!entry.note.empty()) line += " (" + entry.note + ")";
  line += "\n";
  return line;
}

void ServeLog::RequestSafely(const RequestLog& entry) noexcept {
  try {
    Request(entry);
  } catch (const std::bad_alloc&) {
  }
}

void ServeLog::OutOfMemory(const std::string* client, const sockaddr* address,
                           const char* what) noexcept {
  try {
    buffer_.Add("kbx-host: " + EscapeForLog(client != nullptr ? *client : AddressText(address)) +
                " out of memory for the request: " + what + "\n");
  } catch (const std::bad_alloc&) {
  }
}

void ServeLog::LibraryMessage(const char* format, va_list arguments) {
  if (std::strncmp(format, kClosedMessage, sizeof kClosedMessage - 1) == 0) return;
  const bool accept_failed =
      std::strncmp(format, kAcceptFailedMessage, sizeof kAcceptFailedMessage - 1) == 0 ||
      std::strncmp(format, kResourceLimitMessage, sizeof kResourceLimitMessage - 1) == 0;
  if (accept_failed) std::this_thread::sleep_for(kAcceptBackOff);
  char text[512];
  if (std::strncmp(format, kRefusedRequestMessage, sizeof kRefusedRequestMessage - 1) == 0) {
    // Said without the page of HTML that follows the status.
    std::snprintf(text, sizeof text, "refused a request that it could not parse (HTTP status %u)",
                  va_arg(arguments, unsigned));
  } else {
    std::vsnprintf(text, sizeof text, format, arguments);
  }
  std::size_t dropped = 0;
  {
    const std::lock_guard<std::mutex> lock(library_lines_mutex_);
    const Clock::time_point now = Clock::now();
    if (now - library_window_ >= std::chrono::seconds(1)) {
      library_window_ = now;
      library_lines_ = 0;
    }
    if (library_lines_ >= kLibraryLinesPerSecond) {
      ++library_dropped_;
      return;
    }
    ++library_lines_;
    dropped = library_dropped_;
    library_dropped_ = 0;
  }
  try {
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.pop_back();
    }
    if (dropped > 0) {
      buffer_.Add("kbx-host: " + std::to_string(dropped) +
                  " log lines dropped (the HTTP library's, beyond " +
                  std::to_string(kLibraryLinesPerSecond) + " a second)\n");
    }
    buffer_.Add("kbx-host: http: " + EscapeForLog(message) + "\n");
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace kbx_host
