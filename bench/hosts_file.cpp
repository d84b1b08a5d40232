/*
 * Streams one JSON object entry by entry, drawing every random value from a generator seeded with
 * the host count.
 */
#include "bench/hosts_file.h"

#include <fstream>
#include <random>

namespace bench {

bool WriteHostsFile(const std::string& path, size_t n) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::mt19937 rng(static_cast<unsigned>(n));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "{\n";
  std::string key;
  for (size_t i = 0; i < n; ++i) {
    key.assign(6 + rng() % 10, ' ');
    for (char& c : key) c = kLetters[rng() % 52];
    if (rng() % 5 == 0) key += "(vm" + std::to_string(rng() % 1000) + ")";
    // The separator precedes each entry but the first, so no comma trails; repeated keys are not
    // filtered out.
    out << (i == 0 ? "" : ",\n") << '"' << key << "\": \"" << 10 + rng() % 240 << '.' << rng() % 256
        << '.' << rng() % 256 << '.' << 1 + rng() % 254 << '"';
  }
  out << "\n}\n";
  // Closing flushes the buffer, so a late write failure still reaches the returned state.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace bench
