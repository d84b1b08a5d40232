// Writes hosts files for the discovery stand-in to measure with: N host
// keys of 6 to 15 random mixed-case letters, one in five followed by a
// suffix in parentheses, each mapped to a random IPv4 address text.
#ifndef KBX_BENCH_HOSTS_FILE_H_
#define KBX_BENCH_HOSTS_FILE_H_

#include <cstddef>
#include <string>

namespace bench {

// Writes the hosts file of `n` hosts to `path`; one `n` always gives the same
// file. Returns false when the file cannot be written.
bool WriteHostsFile(const std::string& path, size_t n);

}  // namespace bench

#endif  // KBX_BENCH_HOSTS_FILE_H_
