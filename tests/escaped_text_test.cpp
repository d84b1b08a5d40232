// Names read from module files and clients' texts as they stand in one
// message line: valid UTF-8 kept to the byte, every other byte escaped.
#include "module_reading/escaped_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapedText, KeepsValidUtf8AndEscapesEveryOtherByte) {
  using namespace std::string_literals;
  static const struct {
    const char* name;
    std::string text;
    std::string shown;
  } kCases[] = {
      {"ASCII", "QARO.KBX.Client", "QARO.KBX.Client"},
      {"a backslash", "a\\b", "a\\x5cb"},
      {"two bytes", "\xc3\xa9", "\xc3\xa9"},
      {"an overlong two-byte NUL", "\xc0\x80", "\\xc0\\x80"},
      {"three bytes after E0", "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"an overlong three-byte sequence", "\xe0\x80\x80", "\\xe0\\x80\\x80"},
      {"three bytes after E1", "\xe1\x80\x80", "\xe1\x80\x80"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"the last of ED", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"four bytes after F0", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"an overlong four-byte sequence", "\xf0\x80\x80\x80", "\\xf0\\x80\\x80\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"the last of F4", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"a sequence cut at the end", "a\xe2\x82", "a\\xe2\\x82"},
      {"a lone continuation byte", "\x80z", "\\x80z"},
      {"a NUL byte", "a\0b"s, "a\0b"s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kbx_reading::EscapedText(c.text), c.shown);
  }
}

}  // namespace
