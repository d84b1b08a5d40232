// The six typed readers over one table of parameter values.
#include "toolkit/params.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "tests/parse_json.h"

namespace QARO_KBX {
namespace {

using Strings = std::vector<std::string>;

using kbx_test::Parse;

// Each case gives the expected result of every reader and, for the readers
// that succeed, what they store. A reader that fails must leave its output at
// the sentinel loaded before the call.
struct Case {
  const char* name;
  const char* json;
  // These codes have no default, so a row is expected to spell out all five; list_rc serves both
  // the std::list and the std::vector overload, which must agree.
  int string_rc, int_rc, bool_rc, double_rc, list_rc;
  // The want_ fields are compared only where the matching code is kOk, so a row may stop after its
  // last meaningful value: "null" gives codes alone, while "true" stops at want_bool.
  std::string want_string = {};
  int want_int = 0;
  bool want_bool = false;
  double want_double = 0;
  Strings want_list = {};
};

constexpr int kOk = kParamOk, kMiss = kParamMissing, kWrong = kParamWrongType;

// clang-format off
const Case kCases[] = {
    // name                          json                             str     int     bool    double  list
    {"null",                         "null",                          kMiss,  kMiss,  kMiss,  kMiss,  kMiss},
    {"digits as text",               R"("42")",                       kOk,    kWrong, kWrong, kWrong, kOk,    "42", 0, false, 0, {"42"}},
    {"empty text",                   R"("")",                         kOk,    kWrong, kWrong, kWrong, kOk,    "", 0, false, 0, {""}},
    {"text with commas and blanks",  R"(" a, b ")",                   kOk,    kWrong, kWrong, kWrong, kOk,    " a, b ", 0, false, 0, {" a, b "}},
    {"int",                          "7",                             kWrong, kOk,    kWrong, kOk,    kWrong, "", 7, false, 7.0},
    {"smallest int",                 "-2147483648",                   kWrong, kOk,    kWrong, kOk,    kWrong, "", -2147483647 - 1, false, -2147483648.0},
    {"one is no boolean",            "1",                             kWrong, kOk,    kWrong, kOk,    kWrong, "", 1, false, 1.0},
    {"unsigned beyond int",          "3000000000",                    kWrong, kWrong, kWrong, kOk,    kWrong, "", 0, false, 3000000000.0},
    {"real",                         "2.5",                           kWrong, kWrong, kWrong, kOk,    kWrong, "", 0, false, 2.5},
    {"real of integral value",       "3.0",                           kWrong, kOk,    kWrong, kOk,    kWrong, "", 3, false, 3.0},
    {"true",                         "true",                          kWrong, kWrong, kOk,    kWrong, kWrong, "", 0, true},
    {"object",                       R"({"a": "b"})",                 kWrong, kWrong, kWrong, kWrong, kWrong},
    {"empty array",                  "[]",                            kWrong, kWrong, kWrong, kWrong, kOk,    "", 0, false, 0, {}},
    {"array without texts",          "[1, null, true, {}]",           kWrong, kWrong, kWrong, kWrong, kOk,    "", 0, false, 0, {}},
    {"mixed array",                  R"(["b", 1, null, "a", "b", {}, ["c"]])",
                                                                      kWrong, kWrong, kWrong, kWrong, kOk,    "", 0, false, 0, {"b", "a", "b"}},
};
// clang-format on

TEST(GetParamTest, EveryReaderOverTheTable) {
  for (const Case& c : kCases) {
    // Names the row in every failure below. A wrong return code ends the whole test through
    // ASSERT_EQ, leaving later rows unchecked, whereas a wrong stored value lets the loop go on.
    SCOPED_TRACE(c.name);
    const Json::Value value = Parse(c.json);

    std::string s = "sentinel";
    ASSERT_EQ(GetParam(s, value), c.string_rc);
    EXPECT_EQ(s, c.string_rc == kOk ? c.want_string : "sentinel");

    // No row that succeeds wants -1, so a reader that reports kOk without storing is caught: 3.0
    // must turn it into 3, while 3000000000 must leave it at -1.
    int i = -1;
    ASSERT_EQ(GetParam(i, value), c.int_rc);
    EXPECT_EQ(i, c.int_rc == kOk ? c.want_int : -1);

    // The only row that succeeds here wants true, so starting from false makes the store visible.
    bool b = false;
    ASSERT_EQ(GetParam(b, value), c.bool_rc);
    EXPECT_EQ(b, c.bool_rc == kOk ? c.want_bool : false);

    // Exact comparison is sound because -1.5 and each expected double in the table have an exact
    // binary form.
    double d = -1.5;
    ASSERT_EQ(GetParam(d, value), c.double_rc);
    EXPECT_EQ(d, c.double_rc == kOk ? c.want_double : -1.5);

    // Starting with two elements shows that success replaces the contents instead of appending:
    // "42" must give one element, and an empty array must leave none. The mixed array must give b,
    // a, b, so order and duplicates stay, and the nested "c" is not pulled in.
    const Strings before = {"x", "y"};
    std::list<std::string> list(before.begin(), before.end());
    ASSERT_EQ(GetParam(list, value), c.list_rc);
    EXPECT_EQ(Strings(list.begin(), list.end()), c.list_rc == kOk ? c.want_list : before);

    Strings vector = before;
    ASSERT_EQ(GetParam(vector, value), c.list_rc);
    EXPECT_EQ(vector, c.list_rc == kOk ? c.want_list : before);
  }
}

// A false read must not be mistaken for an untouched output.
TEST(GetParamTest, BoolReaderStoresFalse) {
  // Starts at true, since with false a reader that stored nothing would pass too.
  bool b = true;
  EXPECT_EQ(GetParam(b, Json::Value(false)), kOk);
  EXPECT_FALSE(b);
}

TEST(GetParamTest, StringReaderKeepsEmbeddedNul) {
  // The explicit length 3 keeps the bytes after the NUL; built from the literal alone, the string
  // would end at "a". The comparison below covers all three bytes, so a reader that copied through
  // a C string would fail.
  const std::string text("a\0b", 3);
  std::string out = "sentinel";
  EXPECT_EQ(GetParam(out, Json::Value(text)), kOk);
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace QARO_KBX
