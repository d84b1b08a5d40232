// The development host's decoding of parameter texts and versions, over the
// texts that the JSON reader takes differently from what JSON says.
#include "devhost/kbx_host/request_decoding.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

namespace {

using kbx_host::DecodeValue;

// Returns `depth` nested arrays around nothing: "[[...]]".
std::string Nested(int depth) {
  const std::size_t count = static_cast<std::size_t>(depth);
  return std::string(count, '[') + std::string(count, ']');
}

TEST(DecodeValue, KeepsTextsThatAreNoCompleteJsonTextAsStrings) {
  using namespace std::string_literals;
  static const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      // The reader stops at a NUL byte and would decode what comes before.
      {"a NUL after a number", "2\0x"s},
      {"a NUL after a complete text", "\"a\"\0\0"s},
      {"a NUL right after a number", "2\0"s},
      {"a raw NUL inside a string", "\"a\0b\""s},
      // The reader throws past its nesting limit.
      {"nesting one level too deep", Nested(kbx_host::kMaxValueDepth + 1)},
      {"nesting far too deep", Nested(100000)},
      {"a deep unclosed array", std::string(5000, '[')},
      {"text after a value", "2 3"},
      {"a comment", "1 // one"},
      {"invalid UTF-8 outside a string", "\xff\xfe"},
      // What the reader would take beyond JSON, were it not told otherwise.
      {"a repeated key", "{\"a\":1,\"a\":2}"},
      {"a dropped placeholder", "[1,,2]"},
      {"a numeric key", "{1:2}"},
      {"single quotes", "'a'"},
      {"a special float", "NaN"},
      {"an infinite float", "-Infinity"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Json::Value value = DecodeValue(c.text);
    ASSERT_TRUE(value.isString());
    EXPECT_EQ(value.asString(), c.text);
  }
}

TEST(DecodeValue, DecodesCompleteJsonTexts) {
  EXPECT_EQ(DecodeValue("2"), Json::Value(2));
  EXPECT_EQ(DecodeValue(" \"a\\u0000b\" "), Json::Value(std::string("a\0b", 3)));
  EXPECT_EQ(DecodeValue("\"\xff\""), Json::Value("\xff"));
  const Json::Value deepest = DecodeValue(Nested(kbx_host::kMaxValueDepth));
  ASSERT_TRUE(deepest.isArray());
  int depth = 1;
  for (const Json::Value* v = &deepest; !v->empty(); v = &(*v)[0]) ++depth;
  EXPECT_EQ(depth, kbx_host::kMaxValueDepth);
}

TEST(ParseVersion, AcceptsExactlyDecimalInts) {
  static const struct {
    const char* text;
    bool valid;
    int version;
  } kCases[] = {
      {"1", true, 1},
      {"+7", true, 7},
      {"-0", true, 0},
      {"007", true, 7},
      {"90", true, 90},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1.0", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x1", false, 0},
      {"+-1", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    int version = 42;
    EXPECT_EQ(kbx_host::ParseVersion(c.text, &version), c.valid);
    EXPECT_EQ(version, c.valid ? c.version : 42);
  }
  int version = 42;
  EXPECT_FALSE(kbx_host::ParseVersion(std::string("1\0", 2), &version));
  EXPECT_EQ(version, 42);
  // An error number left over from an earlier call says nothing of this one.
  errno = ERANGE;
  EXPECT_TRUE(kbx_host::ParseVersion("3", &version));
  EXPECT_EQ(version, 3);
}

// Every pair of a query reaches the decoding as sent, so that a repeated or
// nameless parameter can be refused.
TEST(ParseQuery, KeepsEveryPairAsSent) {
  using Pairs = std::multimap<std::string, std::string>;
  static const struct {
    const char* query;
    Pairs pairs;
  } kCases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=1", {{"a", "1"}, {"a", "1"}}},
      {"a=1&a=2&a=1", {{"a", "1"}, {"a", "2"}, {"a", "1"}}},
      {"=5", {{"", "5"}}},
      {"flag", {{"flag", ""}}},
      {"a=&b", {{"a", ""}, {"b", ""}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"t=x=y", {{"t", "x=y"}}},
      {"t=a+b%2Bc%20d", {{"t", "a b+c d"}}},
      {"%61%3d=%3D%26", {{"a=", "=&"}}},
      {"t=%00", {{"t", std::string(1, '\0')}}},
      {"t=100%&u=%4&v=%zz&w=%", {{"t", "100%"}, {"u", "%4"}, {"v", "%zz"}, {"w", "%"}}},
      {"t=%u0041", {{"t", "%u0041"}}},
      // The last digit and letter of each kind, and a '%' with one hex digit.
      {"t=%49%4f%4F%30%6A%6a", {{"t", "IOO0jj"}}},
      {"t=%4z&u=%z4&v=%4", {{"t", "%4z"}, {"u", "%z4"}, {"v", "%4"}}},
      // A name without '=' before a piece that has one.
      {"x&y=1", {{"x", ""}, {"y", "1"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(kbx_host::ParseQuery(c.query), c.pairs);
  }
}

// Valid UTF-8 is kept, and every other byte (and '\\') is written as \xNN:
// each bound of each lead byte and of the bytes after it (overlong forms,
// UTF-16 surrogates, beyond U+10FFFF, sequences cut short by the end).
TEST(ClientText, KeepsValidUtf8AndEscapesEveryOtherByte) {
  static const struct {
    const char* text;
    const char* kept;
  } kCases[] = {
      {"", ""},
      {"plain \x7f", "plain \x7f"},
      {"a\\b", "a\\x5cb"},
      {"\x80", "\\x80"},
      {"\x8b\xfe\xff", "\\x8b\\xfe\\xff"},
      // Two bytes: C2..DF, then 80..BF.
      {"\xc1\xbf", "\\xc1\\xbf"},
      {"\xc2\x80", "\xc2\x80"},
      {"\xc2\x7f", "\\xc2\x7f"},
      {"\xc2\xc0", "\\xc2\\xc0"},
      {"\xdf\xbf|", "\xdf\xbf|"},
      {"\xc2", "\\xc2"},
      {"\xc2\x80\x80", "\xc2\x80\\x80"},
      // Three bytes: E0 A0..BF, E1..EC 80..BF, ED 80..9F, EE..EF 80..BF.
      {"\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
      {"\xe1\x80\x80", "\xe1\x80\x80"},
      {"\xe1\x7f\x80", "\\xe1\x7f\\x80"},
      {"\xe1\x80\xc0", "\\xe1\\x80\\xc0"},
      {"\xe1\x80\x7f", "\\xe1\\x80\x7f"},
      {"\xe1\xc0\x80", "\\xe1\\xc0\\x80"},
      {"\xec\xbf\xbf", "\xec\xbf\xbf"},
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xee\x80\x80", "\xee\x80\x80"},
      {"\xef\xbf\xbf|", "\xef\xbf\xbf|"},
      {"\xe1\x80", "\\xe1\\x80"},
      {"\xe1\x80\x80\x80", "\xe1\x80\x80\\x80"},
      // Four bytes: F0 90..BF, F1..F3 80..BF, F4 80..8F, then two of 80..BF.
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
      {"\xf1\x80\x80\x80", "\xf1\x80\x80\x80"},
      {"\xf3\xbf\xbf\xbf|", "\xf3\xbf\xbf\xbf|"},
      {"\xf1\x80\x80\x7f", "\\xf1\\x80\\x80\x7f"},
      {"\xf1\x80\x80\xc0", "\\xf1\\x80\\x80\\xc0"},
      {"\xf1\x80\xc0\x80", "\\xf1\\x80\\xc0\\x80"},
      {"\xf1\x7f\x80\x80", "\\xf1\x7f\\x80\\x80"},
      {"\xf1\xc0\x80\x80", "\\xf1\\xc0\\x80\\x80"},
      {"\xf1\x80\x7f\x80", "\\xf1\\x80\x7f\\x80"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      {"\xf1\x80\x80", "\\xf1\\x80\\x80"},
      {"\xf1\x80\x80\x80\x80", "\xf1\x80\x80\x80\\x80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kbx_host::ClientText(c.text), c.kept);
  }
  // A NUL byte is valid UTF-8, kept like any other.
  EXPECT_EQ(kbx_host::ClientText(std::string("a\0\xc2\x80", 4)), std::string("a\0\xc2\x80", 4));
}

// The three names of the entry name it and are no parameters; every other
// pair is one, its value decoded.
TEST(ParseQuery, DecodesTheEntryAndTheOtherPairsAsParameters) {
  kbx_host::CallRequest request;
  std::string error;
  ASSERT_TRUE(kbx_host::DecodeQuery(
      kbx_host::ParseQuery("method=m&limit=2&api=A.B&name=%22x%22&version=3"), &request, &error))
      << error;
  EXPECT_EQ(request.api, "A.B");
  EXPECT_EQ(request.version, 3);
  EXPECT_EQ(request.method, "m");
  Json::Value params(Json::objectValue);
  params["limit"] = 2;
  params["name"] = "x";
  EXPECT_EQ(request.params, params);
}

TEST(ParseQuery, RepeatedAndNamelessParametersAreRefused) {
  static const char* const kQueries[] = {
      "api=A&version=1&method=m&n=1&n=1",
      "api=A&version=1&method=m&version=1",
      "api=A&version=1&method=m&=5",
      "api=A&api=A&version=1&method=m",
  };
  for (const char* query : kQueries) {
    SCOPED_TRACE(query);
    kbx_host::CallRequest request;
    std::string error;
    EXPECT_FALSE(kbx_host::DecodeQuery(kbx_host::ParseQuery(query), &request, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
