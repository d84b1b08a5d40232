// The language of a hosts file of the discovery stand-in, and its two
// parsers: one JSON object mapping each host key text to its IP address
// text, comments allowed, with nothing after it, no key twice, no value
// nested in another, no trailing comma, no NUL byte anywhere and no `\u0000`
// in a key or an IP, and no broken UTF-16 surrogate pair in an escape.
//
// ParseHosts takes a well-formed file fast (ParseWellFormedHosts) and leaves
// any other to the strict reader (ParseHostsStrictly), which decides and
// gives the reason: both give the same hosts for every text that the fast
// one takes. The hosts come in the order of their keys' bytes (memcmp, a key
// that is a prefix of another first), whatever their order in the text.
//
// Every function here may run on any number of threads at once. They throw
// nothing but std::bad_alloc.
#ifndef KBX_DEVHOST_FHOST_HOSTS_PARSE_H_
#define KBX_DEVHOST_FHOST_HOSTS_PARSE_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace dev_fhost {

// The hosts of a file: (key, IP) pairs in the order of the keys' bytes.
using Hosts = std::vector<std::pair<std::string, std::string>>;

// Parses and checks `text` into `hosts`. Returns 0, or
// QLIBC_ERR_FHOST_FORMAT with the reason, one line of printable ASCII, in
// `why`; `hosts` then holds nothing.
int ParseHosts(std::string text, Hosts* hosts, std::string* why);

// Parses `text` with RapidJSON's event parser into `hosts`. Returns true
// when it vouches for the result; false for any text that it does not take,
// whether or not ParseHostsStrictly does, with `hosts` in any state.
bool ParseWellFormedHosts(const std::string& text, Hosts* hosts);

// Parses and checks `text` into `hosts` with JsonCpp's strict reader and
// the checks that its reader leaves out. Returns 0, or
// QLIBC_ERR_FHOST_FORMAT with the reason in `why` and `hosts` untouched.
int ParseHostsStrictly(std::string text, Hosts* hosts, std::string* why);

// Returns `bytes` as printable ASCII for a line of the log: `\` and `"`
// escaped with a backslash, every other byte outside 0x20 to 0x7E as \xNN;
// of a longer text the first `max_bytes` bytes and "...".
std::string Printable(const std::string& bytes, std::size_t max_bytes);

}  // namespace dev_fhost

#endif  // KBX_DEVHOST_FHOST_HOSTS_PARSE_H_
