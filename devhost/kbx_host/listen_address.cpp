/*
 * Turns address text into bytes and compares those bytes, so that different spellings of one
 * address count as the same. ParseNumeric is the common base: the --listen text and a request's
 * authority both go through it, and a result of family 0 matches nothing. ParseListenAddress
 * yields a host and port in the form that Listen takes, and LocalAddressOf and OwnHostName can
 * supply the names that IsOwnAuthority compares on a wildcard address. No state is kept between
 * calls.
 */
#include "devhost/kbx_host/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace kbx_host {

NumericAddress ParseNumeric(const std::string& text) {
  NumericAddress address;
  if (inet_pton(AF_INET, text.c_str(), address.bytes) == 1) {
    address.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), address.bytes) == 1) {
    address.family = AF_INET6;
  }
  return address;
}

bool IsLoopback(const NumericAddress& address) {
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address.family == AF_INET) return address.bytes[0] == 127;
  if (address.family != AF_INET6) return false;
  return std::memcmp(address.bytes, kV6Loopback, 16) == 0 ||
         (std::memcmp(address.bytes, kV4Mapped, 12) == 0 && address.bytes[12] == 127);
}

bool IsWildcard(const NumericAddress& address) {
  static const unsigned char kZero[16] = {};
  // Text that did not parse may also leave all bytes zero, so the family is tested first;
  // otherwise it would pass for a wildcard.
  return address.family != 0 &&
         std::memcmp(address.bytes, kZero, address.family == AF_INET ? 4 : 16) == 0;
}

NumericAddress LocalAddressOf(int fd) {
  NumericAddress local;
  sockaddr_storage address = {};
  socklen_t length = sizeof address;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return local;
  }
  if (address.ss_family == AF_INET) {
    local.family = AF_INET;
    std::memcpy(local.bytes, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    local.family = AF_INET6;
    std::memcpy(local.bytes, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, 16);
  }
  return local;
}

std::string OwnHostName() {
  char name[256] = {};
  // The last byte is kept out of the call and stays zero, so the name is terminated even if it was
  // cut short.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  std::string host = name;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

bool IsOwnAuthority(std::string authority, const OwnNames& names) {
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    // What remains is the port part alone: "[::1]:8631" leaves ":8631", and "[::1]" leaves
    // nothing.
    authority.erase(0, close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    authority.erase(0, colon == std::string::npos ? authority.size() : colon);
    if (host.find(':') != std::string::npos) return false;
  }
  if (!authority.empty()) {
    // At most a colon and five digits. The port is checked for form only and is not compared with
    // the one listened on.
    if (authority.front() != ':' || authority.size() > 6) return false;
    for (std::size_t i = 1; i < authority.size(); ++i) {
      if (authority[i] < '0' || authority[i] > '9') return false;
    }
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // One trailing dot, as in a fully qualified name, is ignored: "localhost." matches "localhost".
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost") return true;
  // An unknown host name is empty, and without the first test an authority with no host, such as
  // ":80", would match it.
  if (!names.host_name.empty() && host == names.host_name) return true;
  const NumericAddress address = ParseNumeric(host);
  // ParseNumeric reads only up to a NUL byte; this looks at the whole string, so an IPv4 address
  // followed by a NUL and more text is refused.
  if (address.family == AF_INET && host.find_first_not_of("0123456789.") != std::string::npos) {
    return false;
  }
  if (IsLoopback(address)) return true;
  // Equality is false for family 0, so a host that is no numeric address, or an unknown arrival
  // address, ends in a refusal here.
  return IsWildcard(names.listening) ? address == names.arrived_at : address == names.listening;
}

std::string UrlHost(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

std::string AddressText(const sockaddr* address) {
  // Stays "?" for a family other than the two below, which gives "?:0".
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address == nullptr) return "?";
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  return UrlHost(text) + ":" + std::to_string(port);
}

int Listen(const std::string& host, int port, int* bound) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    // getaddrinfo reports through its return value, so errno is set here for the caller.
    errno = EADDRNOTAVAIL;
    return -1;
  }
  int listening = -1;
  int failure = EADDRNOTAVAIL;
  for (const addrinfo* candidate = found; candidate != nullptr && listening < 0;
       candidate = candidate->ai_next) {
    const int fd = socket(candidate->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // SO_REUSEADDR only: SO_REUSEPORT would let a second server bind the
    // same port and quietly take a share of the requests.
    const int yes = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Keeps a socket on :: to IPv6, so IPv4 clients do not reach it as mapped addresses.
    if (candidate->ai_family == AF_INET6)
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    // getsockname comes after bind because port 0 gets its real number only there.
    if (bind(fd, candidate->ai_addr, candidate->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      listening = fd;
      *bound = address.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
                   : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    } else {
      // Saved before close and freeaddrinfo, which may change errno; it is put back once the list
      // is freed.
      failure = errno;
      close(fd);
    }
  }
  freeaddrinfo(found);
  if (listening < 0) errno = failure;
  return listening;
}

bool ParseListenAddress(const std::string& text, std::string* host, int* port) {
  // The last colon separates the port, since an IPv6 address has colons of its own.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string parsed_host = text.substr(0, colon);
  if (parsed_host.front() == '[') {
    if (parsed_host.size() < 3 || parsed_host.back() != ']') return false;
    parsed_host = parsed_host.substr(1, parsed_host.size() - 2);
    if (ParseNumeric(parsed_host).family != AF_INET6) return false;
  } else if (parsed_host == "localhost") {
    parsed_host = kDefaultListenHost;
  } else if (ParseNumeric(parsed_host).family != AF_INET) {
    return false;  // a shorthand, a name, or an IPv6 address without brackets
  }
  int parsed_port = 0;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    parsed_port = parsed_port * 10 + (text[i] - '0');
    // Tested after each digit, so a long run of digits cannot overflow the int: the largest value
    // reached is 655359.
    if (parsed_port > 65535) return false;
  }
  *host = parsed_host;
  *port = parsed_port;
  return true;
}

}  // namespace kbx_host
