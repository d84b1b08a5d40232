#include "devhost/kbx_host/answer_sending.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kbx_host {

namespace {

// Returns the bytes of the connection on `fd` that the kernel has taken
// from the server: those the client acknowledged and those still queued to
// go out. 0 when the kernel does not say.
std::size_t KernelTook(int fd) {
  if (fd < 0) return 0;
  tcp_info info = {};
  socklen_t length = sizeof info;
  // A kernel with a shorter tcp_info fills fewer bytes, and tcpi_bytes_acked would then read as a
  // false zero.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return 0;
  }
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  // SIOCOUTQ counts sent but unacknowledged bytes too, so the sum has neither gap nor overlap.
  return static_cast<std::size_t>(info.tcpi_bytes_acked) + static_cast<std::size_t>(queued);
}

// Hands out the body of a large answer block by block; `position` is what
// the connection has sent of it so far.
ssize_t SendBlock(void* cls, uint64_t position, char* buffer, std::size_t max) {
  auto* exchange = static_cast<Exchange*>(cls);
  const std::string& body = exchange->answer.body;
  exchange->sent = static_cast<std::size_t>(position);
  Connection* open = exchange->connection;
  if (open != nullptr) {
    // What went out before the body is not the body's.
    if (position == 0) open->body_mark = KernelTook(open->fd);
    open->answer_sent = exchange->sent;
  }
  if (position >= body.size()) return MHD_CONTENT_READER_END_OF_STREAM;
  const std::size_t n = std::min<std::size_t>(max, body.size() - position);
  std::memcpy(buffer, body.data() + position, n);
  return static_cast<ssize_t>(n);
}

}  // namespace

// 4,000,000 bytes get 4 seconds, 4,000,001 get 5, and an empty body still gets 4.
long AllowedSeconds(std::size_t size) {
  return std::max<long>(
      kMinAnswerTime.count(),
      static_cast<long>((size + kAnswerBytesPerSecond - 1) / kAnswerBytesPerSecond));
}

// With a mark of 300, 66,300 bytes taken and position 65,536, the result is 66,000, or `size` if
// that is less. When the kernel gives no count, `position` stands in.
std::size_t BodyBytesTaken(const Connection& open, std::size_t position, std::size_t size) {
  const std::size_t took = KernelTook(open.fd);
  const std::size_t mark = open.body_mark.load();
  std::size_t body = took > mark ? took - mark : 0;
  body = std::max(body, position);
  return std::min(body, size);
}

enum MHD_Result Queue(MHD_Connection* connection, Exchange* exchange, bool close) {
  const HttpAnswer& answer = exchange->answer;
  MHD_Response* response =
      answer.body.size() <= kSendBlock
          ? MHD_create_response_from_buffer(
                answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_PERSISTENT)
          : MHD_create_response_from_callback(answer.body.size(), kSendBlock, &SendBlock, exchange,
                                              nullptr);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type);
  if (answer.status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET");
  // Busy: a slot is likely free a second later.
  if (answer.status == 503) MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const enum MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  if (queued == MHD_YES) exchange->queued = true;
  return queued;
}

enum MHD_Result QueueStatic(MHD_Connection* connection, Exchange* exchange, unsigned status,
                            const char* body) {
  MHD_Response* response = MHD_create_response_from_buffer(
      std::strlen(body), const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const enum MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  // Only static_body records this answer; `queued` stays as it was.
  if (queued == MHD_YES) exchange->static_body = std::strlen(body);
  return queued;
}

}  // namespace kbx_host
