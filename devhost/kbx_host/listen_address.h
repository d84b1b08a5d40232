// Where serve listens and which names a request may give for it: the
// --listen text, numeric addresses, the loopback rule, the Host (or
// absolute-form authority) check, the texts of addresses in the log, and
// the listening socket itself.
//
// Pure functions of their arguments (Listen opens a socket and touches
// nothing else): safe to call from any thread.
#ifndef KBX_DEVHOST_KBX_HOST_LISTEN_ADDRESS_H_
#define KBX_DEVHOST_KBX_HOST_LISTEN_ADDRESS_H_

#include <sys/socket.h>

#include <cstring>
#include <string>

namespace kbx_host {

// The address that `serve` listens on unless told otherwise.
constexpr char kDefaultListenHost[] = "127.0.0.1";
constexpr int kDefaultListenPort = 8631;

// Parses "ADDR:PORT" ("[ADDR]:PORT" for an IPv6 address; PORT 0 to 65535).
// ADDR is a numeric address in its full form (four decimal parts for IPv4)
// or "localhost", taken as 127.0.0.1; shorthands such as "*", "0" or
// "0x0" are refused. Returns false and leaves the outputs untouched for any
// other text.
bool ParseListenAddress(const std::string& text, std::string* host, int* port);

// A numeric address, IPv4 or IPv6, as bytes.
struct NumericAddress {
  int family = 0;  // 0: not a numeric address
  unsigned char bytes[16] = {};

  bool operator==(const NumericAddress& other) const {
    return family != 0 && family == other.family &&
           std::memcmp(bytes, other.bytes, family == AF_INET ? 4 : 16) == 0;
  }
};

// Parses a numeric address in its full form: dotted decimal IPv4 or IPv6
// (without brackets). Returns family 0 for any other text.
NumericAddress ParseNumeric(const std::string& text);

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool IsLoopback(const NumericAddress& address);

// True for 0.0.0.0 and ::, which listen on every address of the machine.
bool IsWildcard(const NumericAddress& address);

// The local address of the connected socket `fd`; family 0 when unknown.
NumericAddress LocalAddressOf(int fd);

// The names by which a request may call this server, besides the loopback
// names and addresses.
struct OwnNames {
  NumericAddress listening;  // the address listened on
  // On a wildcard address: the address that the request came to, and the
  // machine's host name (lower case; empty when unknown).
  NumericAddress arrived_at;
  std::string host_name;
};

// Returns the host name of the machine in lower case, or "" when it has
// none.
std::string OwnHostName();

// True when `authority` (a Host header, or the authority of an
// absolute-form target) names this server, with or without a port: a
// loopback name or address; the address listened on; on a wildcard address
// the address that the request came to or the machine's host name (never
// the wildcard itself).
bool IsOwnAuthority(std::string authority, const OwnNames& names);

// Returns `host` as it stands in a URL: in brackets when it is IPv6.
std::string UrlHost(const std::string& host);

// Returns "ADDR:PORT" ("[ADDR]:PORT" for IPv6) of `address`; "?" when it is
// null.
std::string AddressText(const sockaddr* address);

// Opens a listening socket on the numeric address `host`:`port` (port 0:
// any free one) and puts the port bound into `bound`. Returns -1 with errno
// set when it cannot (EADDRINUSE: the port is taken).
int Listen(const std::string& host, int port, int* bound);

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_LISTEN_ADDRESS_H_
