/*
 * Puts a request through a fixed chain of checks (Host, method, target, path, number of pieces)
 * and stops at the first that fails, with that check's status and text in the answer. The Host
 * headers are gathered by a libmicrohttpd callback into a struct local to the call, so calls share
 * no state here. One set of names judges both the Host header and an absolute-form target, so it
 * has to be complete before either is compared.
 */
#include "devhost/kbx_host/request_route.h"

#include <strings.h>

#include <algorithm>

#include "devhost/kbx_host/serve_log.h"

namespace kbx_host {

namespace {

// The Host headers of a request, and whether a header's name begins with
// "Host" and goes on (what the library makes of a Host line folded over
// two lines: it joins the second line to the name).
struct HostHeaders {
  int count = 0;
  std::string value;
  bool folded = false;
};

enum MHD_Result CountHost(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto* hosts = static_cast<HostHeaders*>(cls);
  if (key != nullptr && strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) {
    ++hosts->count;
    hosts->value = value != nullptr ? value : "";
  } else if (key != nullptr && strncasecmp(key, MHD_HTTP_HEADER_HOST, 4) == 0) {
    // Any longer name that starts with "Host" lands here too. The flag only chooses the wording of
    // the 400 when no exact Host header was counted.
    hosts->folded = true;
  }
  // MHD_NO would end the iteration, and a second Host header would go uncounted.
  return MHD_YES;
}

}  // namespace

bool Route(MHD_Connection* connection, const Exchange& exchange, OwnNames names, HttpAnswer* answer,
           std::string* query) {
  HostHeaders hosts;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CountHost, &hosts);
  if (hosts.count != 1) {
    *answer =
        TextAnswer(400, hosts.count > 1 ? "the request has more than one Host header"
                        : hosts.folded  ? "the request has no Host header (a header line folded "
                                          "over several lines is not taken)"
                                        : "the request has no Host header");
    return true;
  }
  // `names` is a copy, so the address filled in holds for this request alone.
  if (IsWildcard(names.listening) && exchange.connection != nullptr) {
    names.arrived_at = LocalAddressOf(exchange.connection->fd);
  }
  if (!IsOwnAuthority(hosts.value, names)) {
    *answer = TextAnswer(403, IsWildcard(names.listening)
                                  ? "Host is not this server: serve answers requests for "
                                    "localhost, 127.0.0.1, [::1], the address that the request "
                                    "came to or the host name of the machine alone"
                                  : "Host is not this server: serve answers requests for "
                                    "localhost, 127.0.0.1 or [::1] (or the address it listens "
                                    "on) alone");
    return true;
  }
  if (exchange.method != "GET") {
    *answer = TextAnswer(405, "method " + EscapeForLog(exchange.method) + " not allowed: use GET");
    return true;
  }
  std::string target = exchange.target;
  // An absolute-form target for this server is answered as its path.
  static const char kScheme[] = "http://";
  if (target.size() >= sizeof kScheme - 1 &&
      strncasecmp(target.c_str(), kScheme, sizeof kScheme - 1) == 0) {
    const std::size_t start = sizeof kScheme - 1;
    const std::size_t end = std::min(target.find_first_of("/?", start), target.size());
    if (!IsOwnAuthority(target.substr(start, end - start), names)) {
      *answer = TextAnswer(403, "the target names another server");
      return true;
    }
    target = target.substr(end);
    if (target.empty() || target.front() == '?') target.insert(0, "/");
  }
  const std::size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  if (path != kPath) {
    *answer = TextAnswer(404, "no such path: " + EscapeForLog(path) + " (try " + kPath + ")");
    return true;
  }
  if (exchange.too_many_pieces) {
    *answer = TextAnswer(
        414, "the query has more than " + std::to_string(kMaxQueryPieces) + " parameters");
    return true;
  }
  *query = question == std::string::npos ? "" : target.substr(question + 1);
  return false;
}

}  // namespace kbx_host
