#include "module_reading/escaped_text.h"

#include <cstddef>

namespace kbx_reading {

std::size_t Utf8Length(const std::string& text, std::size_t at) {
  const auto byte = [&text](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned lead = byte(at);
  const auto continues = [&byte](std::size_t i, unsigned low, unsigned high) {
    return byte(i) >= low && byte(i) <= high;
  };
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return continues(at + 1, 0x80, 0xbf) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    const unsigned low = lead == 0xe0 ? 0xa0 : 0x80;
    const unsigned high = lead == 0xed ? 0x9f : 0xbf;
    return continues(at + 1, low, high) && continues(at + 2, 0x80, 0xbf) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    const unsigned low = lead == 0xf0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xf4 ? 0x8f : 0xbf;
    return continues(at + 1, low, high) && continues(at + 2, 0x80, 0xbf) &&
                   continues(at + 3, 0x80, 0xbf)
               ? 4
               : 0;
  }
  return 0;
}

std::string EscapedText(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = text[at] == '\\' ? 0 : Utf8Length(text, at);
    if (length > 0) {
      kept.append(text, at, length);
      at += length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[at++]);
    kept += "\\x";
    kept += kHex[byte >> 4];
    kept += kHex[byte & 0xf];
  }
  return kept;
}

}  // namespace kbx_reading
