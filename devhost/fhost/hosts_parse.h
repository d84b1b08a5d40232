// The language of a hosts file of the discovery stand-in, and its parser:
// the one place where the language is written.
//
// A hosts file is one JSON object mapping each host key text to its IP
// address text:
//
//   file   = [UTF-8 byte order mark] space object space
//   object = "{" space [member *(space "," space member) space] "}"
//   member = text blank ":" space text
//   space  = any run of " ", "\t", "\r", "\n" and comments
//   blank  = the same without comments
//
// A comment is "//" up to a carriage return or a line feed (or the end),
// or "/*" up to the next "*/". A text is JSON's: `"`, the escapes \" \\ \/
// \b \f \n \r \t and \uXXXX, and any other byte as it is (raw control
// characters and bytes that are not UTF-8 included); a \u escape of a high
// UTF-16 surrogate half must be followed by one of a low half, and a low
// half never comes alone. Not allowed: a trailing comma, anything after the
// object, a NUL byte anywhere, a key given twice, a member that is not a
// text (a value nested in a member is refused where it starts), and a
// \u0000 in a key or an IP.
//
// The hosts come in the order of their keys' bytes (memcmp, a key that is a
// prefix of another first), whatever their order in the text.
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

// Parses and checks `text` into `hosts`, and releases the text before the
// hosts are sorted. Returns 0, or QLIBC_ERR_FHOST_FORMAT with the reason,
// one line of printable ASCII, in `why` and `hosts` untouched. A reason for
// a text that is not JSON of the form above begins "not JSON as a hosts file
// must be: " and says where (line and column, counted in bytes from 1); the
// others name the rule: "a trailing comma ...", "a broken surrogate pair
// ...", "a NUL byte in the file", "a NUL (\u0000) in a key or an IP
// address", "a value nested inside a member", "the member "KEY" is not a
// text", "not one JSON object". Of several members that break a rule, the
// one whose key comes first in key order is named.
int ParseHosts(std::string text, Hosts* hosts, std::string* why);

// Returns `bytes` as printable ASCII for a line of the log: `\` and `"`
// escaped with a backslash, every other byte outside 0x20 to 0x7E as \xNN;
// of a longer text the first `max_bytes` bytes and "...".
std::string Printable(const std::string& bytes, std::size_t max_bytes);

}  // namespace dev_fhost

#endif  // KBX_DEVHOST_FHOST_HOSTS_PARSE_H_
