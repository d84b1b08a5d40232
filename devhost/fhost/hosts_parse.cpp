// The parser of a hosts file (see hosts_parse.h): one pass over the text,
// each text decoded once, straight into the table of hosts.
#include "devhost/fhost/hosts_parse.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "devhost/qlibc/dev_qlibc.h"

namespace dev_fhost {
namespace {

// How much of a key a reason shows.
constexpr std::size_t kMaxKeyShown = 64;

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr char kNotJson[] = "not JSON as a hosts file must be: ";
constexpr char kBrokenPair[] =
    "a broken surrogate pair (\\uD800 to \\uDFFF not as a high half and then a low one)";

bool IsHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the value of the four hex digits at `p`, or -1 when `end` comes
// first or one is no hex digit.
long Hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void AppendUtf8(unsigned code, std::string* out) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xE0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (code >> 18));
    *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// One parse of one text. Each step returns false once the text is refused,
// with the reason in why().
class Parser {
 public:
  Parser(const std::string& text, Hosts* hosts)
      : begin_(text.data()), p_(begin_), end_(begin_ + text.size()), hosts_(hosts) {}

  bool File() {
    if (end_ - p_ >= 3 && std::memcmp(p_, kByteOrderMark, 3) == 0) p_ += 3;
    if (!Space(true)) return false;
    if (p_ == end_ || *p_ != '{') {
      if (p_ != end_ && *p_ == '[') return Refuse("not one JSON object");
      return NotJson(p_, "an object expected");
    }
    ++p_;
    if (!Space(true)) return false;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      while (true) {
        if (!Member()) return false;
        if (!Space(true)) return false;
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          break;
        }
        if (p_ == end_ || *p_ != ',') return NotJson(p_, "',' or '}' expected");
        const char* const comma = p_++;
        if (!Space(true)) return false;
        if (p_ != end_ && *p_ == '}') {
          return Refuse("a trailing comma (" + Where(comma) + ")");
        }
      }
    }
    if (!Space(true)) return false;
    if (p_ != end_) return NotJson(p_, "nothing but space and comments after the object");
    return true;
  }

  // The reason for the member that broke a rule first in key order, if any.
  bool MembersKept() {
    if (bad_key_ == nullptr) return true;
    return Refuse(bad_reason_);
  }

  std::string& why() { return why_; }

 private:
  bool Refuse(std::string reason) {
    why_ = std::move(reason);
    return false;
  }

  bool NotJson(const char* at, const char* what) {
    return Refuse(std::string(kNotJson) + Where(at) + ": " + what);
  }

  // "line L, column C" of `at`, both counted from 1, columns in bytes.
  std::string Where(const char* at) const {
    const long line = 1 + std::count(begin_, at, '\n');
    const char* line_start = at;
    while (line_start != begin_ && line_start[-1] != '\n') --line_start;
    return "line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1);
  }

  // Skips white space, and comments too when `comments`.
  bool Space(bool comments) {
    while (p_ != end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++p_;
        continue;
      }
      if (c != '/' || !comments) return true;
      const char* const start = p_;
      if (end_ - p_ >= 2 && p_[1] == '/') {
        p_ = std::find_if(p_ + 2, end_, [](char d) { return d == '\r' || d == '\n'; });
      } else if (end_ - p_ >= 2 && p_[1] == '*') {
        static constexpr char kClose[] = "*/";
        const char* const close = std::search(p_ + 2, end_, kClose, kClose + 2);
        if (close == end_) return NotJson(start, "a comment that does not end");
        p_ = close + 2;
      } else {
        return NotJson(start, "a '/' that begins no comment");
      }
    }
    return true;
  }

  bool Member() {
    if (p_ == end_ || *p_ != '"') return NotJson(p_, "a key (a text) expected");
    std::string key;
    if (!Text(&key)) return false;
    if (!Space(false)) return false;
    if (p_ == end_ || *p_ != ':') {
      return NotJson(p_, "':' expected after the key (with no comment between them)");
    }
    ++p_;
    if (!Space(true)) return false;
    if (p_ == end_) return NotJson(p_, "a value expected");
    const char c = *p_;
    if (c == '"') {
      std::string ip;
      if (!Text(&ip)) return false;
      // The platform's hash takes NUL-terminated texts: a NUL would cut a
      // key or an IP short and could merge two hosts.
      if (key.find('\0') != std::string::npos || ip.find('\0') != std::string::npos) {
        Bad(std::move(key), "a NUL (\\u0000) in a key or an IP address");
        return true;
      }
      hosts_->emplace_back(std::move(key), std::move(ip));
      return true;
    }
    if (c == '{' || c == '[') return Refuse("a value nested inside a member");
    if (!Scalar()) return false;
    std::string reason = "the member \"" + Printable(key, kMaxKeyShown) + "\" is not a text";
    Bad(std::move(key), std::move(reason));
    return true;
  }

  // Keeps the reason of the member with the least key that broke a rule.
  void Bad(std::string key, std::string reason) {
    if (bad_key_ != nullptr && !(key < *bad_key_)) return;
    bad_key_.reset(new std::string(std::move(key)));
    bad_reason_ = std::move(reason);
  }

  // Skips the JSON literal or number at p_.
  bool Scalar() {
    static constexpr const char* kWords[] = {"true", "false", "null"};
    for (const char* word : kWords) {
      const std::size_t length = std::strlen(word);
      if (static_cast<std::size_t>(end_ - p_) >= length && std::memcmp(p_, word, length) == 0) {
        p_ += length;
        return true;
      }
    }
    const char c = *p_;
    if (c != '-' && c != '+' && !IsDigit(c)) return NotJson(p_, "a value expected");
    // A number as lax as any reader's: digits, a fraction and an exponent,
    // each part optional.
    ++p_;
    p_ = std::find_if_not(p_, end_, IsDigit);
    if (p_ != end_ && *p_ == '.') p_ = std::find_if_not(p_ + 1, end_, IsDigit);
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      p_ = std::find_if_not(p_, end_, IsDigit);
    }
    return true;
  }

  // Decodes the text that begins at p_ (its opening quote) into `out`.
  bool Text(std::string* out) {
    const char* const open = p_;
    const char* run = p_ + 1;
    const char* p = run;
    while (p != end_ && *p != '"' && *p != '\\') ++p;
    if (p != end_ && *p == '"') {
      // Without escapes, the common case: made at its size (appending would
      // give a longer text twice the room of a short one).
      *out = std::string(run, p);
      p_ = p + 1;
      return true;
    }
    while (true) {
      while (p != end_ && *p != '"' && *p != '\\') ++p;
      out->append(run, p);
      if (p == end_) return NotJson(open, "a text that does not end");
      if (*p == '"') break;
      const char* const escape = p++;
      if (p == end_) return NotJson(open, "a text that does not end");
      const char e = *p++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          if (!Unicode(escape, &p, out)) return false;
          break;
        }
        default:
          return NotJson(escape, "a bad escape in a text");
      }
      run = p;
    }
    p_ = p + 1;
    return true;
  }

  // Decodes the \u escape at `escape`, `*p` past its 'u', and a second one
  // for the low half of a pair.
  bool Unicode(const char* escape, const char** p, std::string* out) {
    const long unit = Hex4(*p, end_);
    if (unit < 0) return NotJson(escape, "a \\u escape without four hex digits");
    *p += 4;
    auto code = static_cast<unsigned>(unit);
    if (IsLowSurrogate(code)) return Refuse(std::string(kBrokenPair) + " (" + Where(escape) + ")");
    if (IsHighSurrogate(code)) {
      if (end_ - *p < 2 || (*p)[0] != '\\' || (*p)[1] != 'u') {
        return NotJson(escape, "a \\u escape of a high surrogate half without a second one");
      }
      const long low = Hex4(*p + 2, end_);
      if (low < 0) return NotJson(*p, "a \\u escape without four hex digits");
      if (!IsLowSurrogate(static_cast<unsigned>(low))) {
        return Refuse(std::string(kBrokenPair) + " (" + Where(escape) + ")");
      }
      *p += 6;
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned>(low) - 0xDC00);
    }
    AppendUtf8(code, out);
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  Hosts* const hosts_;
  std::string why_;
  std::unique_ptr<std::string> bad_key_;
  std::string bad_reason_;
};

}  // namespace

std::string Printable(const std::string& bytes, std::size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  const std::size_t count = std::min(bytes.size(), max_bytes);
  for (std::size_t i = 0; i < count; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\' || c == '"') {
      shown += '\\';
      shown += static_cast<char>(c);
    } else if (c >= 0x20 && c <= 0x7E) {
      shown += static_cast<char>(c);
    } else {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 0xF];
    }
  }
  if (count < bytes.size()) shown += "...";
  return shown;
}

int ParseHosts(std::string text, Hosts* hosts, std::string* why) {
  // A NUL would end the text for C's functions and for many a reader: none
  // is allowed, not even after the object.
  if (text.find('\0') != std::string::npos) {
    *why = "a NUL byte in the file";
    return QLIBC_ERR_FHOST_FORMAT;
  }
  Hosts parsed;
  // Room for the members at once, as many as the text's quotes tell (four
  // each), but no more than one per 16 bytes of text, fewer than a file of
  // that size may hold: a comment or a text may hold any number of quotes.
  const auto quotes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '"'));
  parsed.reserve(std::min(quotes / 4, text.size() / 16));
  Parser parser(text, &parsed);
  if (!parser.File()) {
    *why = std::move(parser.why());
    return QLIBC_ERR_FHOST_FORMAT;
  }
  std::string().swap(text);
  // In the order of std::string: memcmp over the shorter length, then the
  // shorter first. Equal keys end up side by side.
  std::sort(
      parsed.begin(), parsed.end(),
      [](const Hosts::value_type& a, const Hosts::value_type& b) { return a.first < b.first; });
  const auto twice = std::adjacent_find(
      parsed.begin(), parsed.end(),
      [](const Hosts::value_type& a, const Hosts::value_type& b) { return a.first == b.first; });
  if (twice != parsed.end()) {
    *why = std::string(kNotJson) + "the key \"" + Printable(twice->first, kMaxKeyShown) +
           "\" given twice";
    return QLIBC_ERR_FHOST_FORMAT;
  }
  if (!parser.MembersKept()) {
    *why = std::move(parser.why());
    return QLIBC_ERR_FHOST_FORMAT;
  }
  *hosts = std::move(parsed);
  return 0;
}

}  // namespace dev_fhost
