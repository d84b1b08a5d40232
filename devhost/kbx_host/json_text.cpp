/*
 * Turns a JSON value into compact text by one recursive walk that appends to a single string.
 * Without a stream that string is the result; with one it is a buffer, emptied into the stream
 * whenever a value ends with a block or more in it. The streaming function must hand over the
 * remainder itself after the walk. Strings are copied in runs of plain ASCII, and everything else
 * is decoded and written as escapes, so the output is ASCII alone.
 */
#include "devhost/kbx_host/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>
#include <system_error>

namespace kbx_host {
namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;
constexpr unsigned kReplacement = 0xFFFD;

// The compact text of values, appended to `text_`; with a stream, handed to
// it whenever the text holds a block.
class TextWriter {
 public:
  TextWriter(std::string* text, std::ostream* out) : text_(*text), out_(out) {}

  // Recurses once per level of nesting, with no depth limit of its own.
  void Value(const Json::Value& value) {
    switch (value.type()) {
      case Json::nullValue:
        text_ += "null";
        break;
      case Json::intValue:
        Number(value.asLargestInt());
        break;
      case Json::uintValue:
        Number(value.asLargestUInt());
        break;
      case Json::realValue:
        Real(value.asDouble());
        break;
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (value.getString(&begin, &end)) Text(begin, end);
        break;
      }
      case Json::booleanValue:
        text_ += value.asBool() ? "true" : "false";
        break;
      case Json::arrayValue: {
        // Through the iterator: an index is a lookup in the array's map.
        text_ += '[';
        bool first = true;
        for (const Json::Value& element : value) {
          if (!first) text_ += ',';
          first = false;
          Value(element);
        }
        text_ += ']';
        break;
      }
      case Json::objectValue: {
        text_ += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
          if (!first) text_ += ',';
          first = false;
          const char* name_end = nullptr;
          const char* name = it.memberName(&name_end);
          Text(name, name_end);
          text_ += ':';
          Value(*it);
        }
        text_ += '}';
        break;
      }
    }
    // Checked after each value at every depth, so a long array drains as it goes. One string is
    // appended whole first: 65,000 bytes held plus a string of 1,000 and its quotes make 66,002,
    // which is then handed on.
    if (out_ != nullptr && text_.size() >= kBlockBytes) Hand();
  }

  // Hands what the text holds to the stream.
  void Hand() {
    // Needs a stream. A failure is not noticed here: the stream keeps its failed state, and the
    // walk runs on to its end.
    out_->write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
  }

 private:
  template <typename Integer>
  void Number(Integer number) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room.
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
    text_.append(digits, end.ptr);
  }

  void Real(double number) {
    if (!std::isfinite(number)) {
      text_ += std::isnan(number) ? "null" : number < 0 ? "-1e+9999" : "1e+9999";
      return;
    }
    // As printf's %.17g, which to_chars matches, in any locale.
    char digits[32];
    const std::to_chars_result end =
        std::to_chars(digits, digits + sizeof digits, number, std::chars_format::general, 17);
    const std::size_t length = static_cast<std::size_t>(end.ptr - digits);
    text_.append(digits, length);
    // Keeps a whole number recognisable as a real: 3.0 gives "3" and becomes "3.0", while 1e+20
    // stays as it is.
    if (std::memchr(digits, '.', length) == nullptr &&
        std::memchr(digits, 'e', length) == nullptr) {
      text_ += ".0";
    }
  }

  // The character at `p` as JsonCpp's writer reads UTF-8: the length that a
  // lead byte gives, continuation bytes taken without a check, and
  // U+FFFD for a sequence cut short by `end` (then one byte is taken), an
  // overlong form or a surrogate. Moves `p` past the bytes taken.
  static unsigned Character(const unsigned char*& p, const unsigned char* end) {
    // Needs `p` before `end`. Taking the lead byte first means that even bad input moves `p`, so
    // the loop in Text ends.
    const unsigned lead = *p++;
    if (lead < 0x80) return lead;
    const auto left = end - p;
    // A stray continuation byte (0x80 to 0xBF) lands here too and takes the next byte with it:
    // 0x80 0x41 gives 1, below 0x80, hence U+FFFD for both.
    if (lead < 0xE0) {
      if (left < 1) return kReplacement;
      const unsigned c = ((lead & 0x1F) << 6) | (p[0] & 0x3Fu);
      p += 1;
      return c < 0x80 ? kReplacement : c;
    }
    if (lead < 0xF0) {
      if (left < 2) return kReplacement;
      const unsigned c = ((lead & 0x0F) << 12) | ((p[0] & 0x3Fu) << 6) | (p[1] & 0x3Fu);
      p += 2;
      return c < 0x800 || (c >= 0xD800 && c <= 0xDFFF) ? kReplacement : c;
    }
    if (lead < 0xF8) {
      if (left < 3) return kReplacement;
      const unsigned c =
          ((lead & 0x07) << 18) | ((p[0] & 0x3Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      p += 3;
      return c < 0x10000 ? kReplacement : c;
    }
    return kReplacement;
  }

  // Writes the low 16 bits of `unit`; a larger character must be split by the caller.
  void Escape(unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char escape[6] = {'\\',
                            'u',
                            kHex[(unit >> 12) & 0xF],
                            kHex[(unit >> 8) & 0xF],
                            kHex[(unit >> 4) & 0xF],
                            kHex[unit & 0xF]};
    text_.append(escape, sizeof escape);
  }

  void Text(const char* begin, const char* end) {
    text_ += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* const stop = reinterpret_cast<const unsigned char*>(end);
    while (p != stop) {
      // The run of bytes written as they are, at once.
      const unsigned char* plain = p;
      // Bytes are compared unsigned, so those from 0x80 up end the run; 0x7F stays in it.
      while (plain != stop && *plain >= 0x20 && *plain < 0x80 && *plain != '"' && *plain != '\\') {
        ++plain;
      }
      text_.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(plain - p));
      p = plain;
      if (p == stop) break;
      switch (*p) {
        case '"':
          text_ += "\\\"";
          ++p;
          continue;
        case '\\':
          text_ += "\\\\";
          ++p;
          continue;
        case '\b':
          text_ += "\\b";
          ++p;
          continue;
        case '\f':
          text_ += "\\f";
          ++p;
          continue;
        case '\n':
          text_ += "\\n";
          ++p;
          continue;
        case '\r':
          text_ += "\\r";
          ++p;
          continue;
        case '\t':
          text_ += "\\t";
          ++p;
          continue;
        default:
          break;
      }
      unsigned c = Character(p, stop);
      if (c < 0x10000) {
        Escape(c);
      } else {
        c -= 0x10000;
        Escape(0xD800 + ((c >> 10) & 0x3FF));
        Escape(0xDC00 + (c & 0x3FF));
      }
    }
    text_ += '"';
  }

  std::string& text_;
  std::ostream* const out_;
};

}  // namespace

void AppendJsonText(const Json::Value& value, std::string* text) {
  TextWriter(text, nullptr).Value(value);
}

bool WriteJsonText(const Json::Value& value, std::ostream& out) {
  std::string text;
  // The extra quarter lets a value cross the block size without regrowing the buffer, unless it is
  // long.
  text.reserve(kBlockBytes + kBlockBytes / 4);
  TextWriter writer(&text, &out);
  writer.Value(value);
  // Hands over what stayed below the block size; without it the end of the text would be lost.
  writer.Hand();
  return static_cast<bool>(out);
}

}  // namespace kbx_host
