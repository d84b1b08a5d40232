// The two parsers of a hosts file and the checks that JsonCpp's strict reader
// leaves out (see hosts_parse.h).
#include "devhost/fhost/hosts_parse.h"

#include <json/reader.h>
#include <json/value.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "devhost/qlibc/dev_qlibc.h"

namespace dev_fhost {
namespace {

// The reader's nesting limit: the hosts object and its members. A value
// nested inside a member is refused where it starts, however deep it goes.
constexpr int kMaxNesting = 2;

// How much of a key a reason shows.
constexpr std::size_t kMaxKeyShown = 64;

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool IsHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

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

// What JsonCpp's strict reader (1.9.5) takes although a hosts file may not
// hold it, looked for in a text that the reader took: a comma before the
// closing brace, which it lets through after an empty key ({"":"a",}), and
// an escape of half a UTF-16 surrogate pair that is not a high half followed
// by a low one, which it takes as a wrong character ("\uD800\u0041") or as
// bytes of no character ("\uDC00"). The text is walked as the reader walks
// it: texts end at a quote that no backslash escapes, "//" comments at a
// carriage return or a line feed, "/*" comments at the next "*/". Returns the
// reason, or an empty text.
std::string LeftOutByTheReader(const std::string& text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  char last = '\0';  // the last character outside texts and comments but space
  while (p != end) {
    const char c = *p++;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '/' && p != end && *p == '/') {
      p = std::find_if(p, end, [](char d) { return d == '\r' || d == '\n'; });
      continue;
    }
    if (c == '/' && p != end && *p == '*') {
      static constexpr char kClose[] = "*/";
      const char* const close = std::search(p + 1, end, kClose, kClose + 2);
      p = close == end ? end : close + 2;
      continue;
    }
    if ((c == '}' || c == ']') && last == ',') return "a trailing comma";
    last = c;
    if (c != '"') continue;
    while (p != end && *p != '"') {
      if (*p++ != '\\' || p == end) continue;
      if (*p++ != 'u') continue;
      const long unit = Hex4(p, end);
      if (unit < 0) continue;  // the reader refuses it; not this walk's to judge
      p += 4;
      const bool low_follows = end - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
                               IsLowSurrogate(static_cast<unsigned>(Hex4(p + 2, end)));
      if (IsHighSurrogate(static_cast<unsigned>(unit)) && low_follows) {
        p += 6;
      } else if (IsHighSurrogate(static_cast<unsigned>(unit)) ||
                 IsLowSurrogate(static_cast<unsigned>(unit))) {
        return "a broken surrogate pair (\\uD800 to \\uDFFF not as a high half and then a low "
               "one)";
      }
    }
    if (p != end) ++p;  // the closing quote
  }
  return "";
}

// The text of a hosts file as RapidJSON's parser reads it in its in-situ
// mode, but with every text decoded into a buffer of its own instead of back
// into the source, which stays as it was for the strict reader.
//
// RapidJSON 1.1.0's parser, in its usual mode, decodes texts onto its stack,
// which allocates nothing until its first push: internal::Stack::Reserve
// then computes stackTop_ + n with stackTop_ null, undefined behaviour that
// clang's UBSan stops at the first text of every file. In-situ parsing (with
// neither kParseNumbersAsStringsFlag nor kParseFullPrecisionFlag) never
// touches that stack: the recursive parser nests on the call stack.
class DecodingStream {
 public:
  using Ch = char;

  // `text` must outlive the stream; `room` must hold text.size() + 1 bytes:
  // a decoded text and its NUL take no more than its source up to and
  // including its closing quote.
  DecodingStream(const std::string& text, std::size_t start, char* room)
      : begin_(text.data()),
        next_(begin_ + start),
        end_(begin_ + text.size()),
        room_(room),
        room_end_(room + text.size() + 1),
        put_(room) {}

  // The end of the text reads as NUL, as RapidJSON's own string streams do.
  Ch Peek() const { return next_ != end_ ? *next_ : '\0'; }
  Ch Take() { return next_ != end_ ? *next_++ : '\0'; }
  std::size_t Tell() const { return static_cast<std::size_t>(next_ - begin_); }

  Ch* PutBegin() {
    put_ = room_;
    return put_;
  }
  void Put(Ch c) {
    if (put_ != room_end_) {
      *put_++ = c;
    } else {
      overflowed_ = true;
    }
  }
  void Flush() {}
  std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(put_ - begin); }

  // True when a decoded text did not fit (never, if the room is as large as
  // required); the parse is then not to be trusted.
  bool overflowed() const { return overflowed_; }

 private:
  const char* const begin_;
  const char* next_;
  const char* const end_;
  char* const room_;
  char* const room_end_;
  char* put_;
  bool overflowed_ = false;
};

// True when `text` holds the UTF-8 form of a UTF-16 surrogate half (ED A0
// to ED BF): what RapidJSON makes of an escaped low half without a high one.
bool HoldsSurrogateHalf(const char* text, std::size_t length) {
  const char* const end = text + length;
  for (const char* p = text;
       (p = static_cast<const char*>(std::memchr(p, 0xED, static_cast<std::size_t>(end - p))));) {
    if (++p != end && (static_cast<unsigned char>(*p) & 0xE0) == 0xA0) return true;
  }
  return false;
}

// The members of a hosts file as RapidJSON's event parser hands them: an
// object at the root whose members are all texts without NUL and without a
// surrogate half. Any other event stops the parse, so a nested value never
// gets deeper than its start.
class HostsHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, HostsHandler> {
 public:
  explicit HostsHandler(Hosts* hosts) : hosts_(hosts) {}
  bool StartObject() { return depth_++ == 0; }
  bool Key(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    if (!Plain(text, length)) return false;
    hosts_->emplace_back(std::string(text, length), std::string());
    return true;
  }
  bool String(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    if (depth_ != 1 || !Plain(text, length)) return false;
    hosts_->back().second.assign(text, length);
    return true;
  }
  bool EndObject(rapidjson::SizeType /*members*/) {
    --depth_;
    return true;
  }
  // Every other event: a value that is not a member's text.
  bool Default() { return false; }

 private:
  static bool Plain(const char* text, rapidjson::SizeType length) {
    return std::memchr(text, '\0', length) == nullptr && !HoldsSurrogateHalf(text, length);
  }

  Hosts* hosts_;
  int depth_ = 0;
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

// JsonCpp's strict reader is the judge of what a hosts file may be, with
// LeftOutByTheReader for what it takes wrongly: a file that
// ParseWellFormedHosts does not take is judged here, and so gets the answer
// and the reason it always got. Releases the text once parsed.
int ParseHostsStrictly(std::string text, Hosts* hosts, std::string* why) {
  // JsonCpp takes a NUL byte for the end of the text and ignores what
  // follows it.
  if (text.find('\0') != std::string::npos) {
    *why = "a NUL byte in the file";
    return QLIBC_ERR_FHOST_FORMAT;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = true;
  builder["allowTrailingCommas"] = false;
  builder["strictRoot"] = true;
  builder["allowDroppedNullPlaceholders"] = false;
  builder["allowNumericKeys"] = false;
  builder["allowSingleQuotes"] = false;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  builder["allowSpecialFloats"] = false;
  builder["stackLimit"] = kMaxNesting;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      // The reader's first message, on one line.
      errors = errors.substr(0, errors.find_first_of("\n", errors.find('\n') + 1));
      for (char& c : errors) {
        if (c == '\n') c = ' ';
      }
      *why = "not JSON as a hosts file must be: " + Printable(errors, errors.size());
      return QLIBC_ERR_FHOST_FORMAT;
    }
  } catch (const Json::Exception&) {
    *why = "a value nested inside a member";  // beyond kMaxNesting
    return QLIBC_ERR_FHOST_FORMAT;
  }
  std::string left_out = LeftOutByTheReader(text);
  if (!left_out.empty()) {
    *why = std::move(left_out);
    return QLIBC_ERR_FHOST_FORMAT;
  }
  std::string().swap(text);
  if (!root.isObject()) {
    *why = "not one JSON object";
    return QLIBC_ERR_FHOST_FORMAT;
  }
  Hosts parsed;
  parsed.reserve(root.size());
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it->isString()) {
      *why = "the member \"" + Printable(it.name(), kMaxKeyShown) + "\" is not a text";
      return QLIBC_ERR_FHOST_FORMAT;
    }
    std::string key = it.name();
    std::string ip = it->asString();
    // The platform's hash takes NUL-terminated texts: a NUL would cut a key
    // or an IP short and could merge two hosts.
    if (key.find('\0') != std::string::npos || ip.find('\0') != std::string::npos) {
      *why = "a NUL (\\u0000) in a key or an IP address";
      return QLIBC_ERR_FHOST_FORMAT;
    }
    parsed.emplace_back(std::move(key), std::move(ip));
  }
  *hosts = std::move(parsed);
  return 0;
}

// Takes the common, well-formed hosts file fast, and gives up on any text
// that it cannot vouch for: anything that is not one object of texts without
// NUL, duplicate keys, anything that RapidJSON refuses (it reads a subset of
// what JsonCpp reads: no raw control characters in a text, no lax numbers
// such as 01 or 1e400, no trailing comma, no high surrogate before an escape
// that is not a low one), a lone low surrogate (which it takes), a NUL byte
// anywhere (the end of the text for both readers), and any '/': comments are
// left to the strict reader, since the two read them differently (RapidJSON
// takes one between a key and its colon, and a lone carriage return does not
// end a // comment for it). Outside comments both take the same four
// whitespace characters.
bool ParseWellFormedHosts(const std::string& text, Hosts* hosts) {
  if (text.find_first_of(std::string("\0/", 2)) != std::string::npos) return false;
  // JsonCpp skips a UTF-8 byte order mark at the start.
  const std::size_t start = text.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
  // Not value-initialised: only as much of it as the longest text is touched.
  const std::unique_ptr<char[]> room(new char[text.size() + 1]);
  DecodingStream stream(text, start, room.get());
  // Room for the members at once, as many as the text's quotes tell (four
  // each), but no more than one per 16 bytes of text, fewer than a file of
  // that size may hold: a comment or a text may hold any number of quotes.
  const auto quotes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '"'));
  hosts->reserve(std::min(quotes / 4, text.size() / 16));
  HostsHandler handler(hosts);
  rapidjson::Reader reader;
  // No kParseValidateEncodingFlag: like JsonCpp, texts are taken as bytes.
  if (reader.Parse<rapidjson::kParseInsituFlag>(stream, handler).IsError() || stream.overflowed()) {
    return false;
  }
  // JsonCpp's object map orders its keys as std::string does: memcmp over
  // the shorter length, then the shorter first. Equal keys end up side by
  // side.
  std::sort(
      hosts->begin(), hosts->end(),
      [](const Hosts::value_type& a, const Hosts::value_type& b) { return a.first < b.first; });
  return std::adjacent_find(hosts->begin(), hosts->end(),
                            [](const Hosts::value_type& a, const Hosts::value_type& b) {
                              return a.first == b.first;
                            }) == hosts->end();
}

int ParseHosts(std::string text, Hosts* hosts, std::string* why) {
  if (ParseWellFormedHosts(text, hosts)) return 0;
  Hosts().swap(*hosts);
  return ParseHostsStrictly(std::move(text), hosts, why);
}

}  // namespace dev_fhost
