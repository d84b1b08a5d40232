// AttrWriter: which names a writer takes from its input, and what Write and
// WriteAddition do to a record.
#include "toolkit/attr_writer.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <set>
#include <string>

#include "tests/parse_json.h"

namespace QARO_KBX {
namespace {

using kbx_test::Parse;
using Names = std::set<std::string>;

// The explicit length of 3 keeps the bytes from the NUL on; built from the literal alone, the
// string would end there and equal the probe "a".
const std::string kNul("a\0b", 3);

// Every name the cases hold, and near misses of them.
const std::string kProbes[] = {"a", "b",    "c", "A",    "B", "",  " a", "a ",
                               "1", "null", "x", "true", "k", "v", kNul};

// Checks through HasAddition that `writer` holds exactly `want`.
void ExpectNames(const AttrWriter& writer, const Names& want) {
  // Catches names held beyond `want`, but only those listed in kProbes: a new case needs its names
  // and their near misses added there, or an extra name goes unnoticed.
  for (const std::string& probe : kProbes) {
    EXPECT_EQ(writer.HasAddition(probe), want.count(probe) == 1) << "probe \"" << probe << '"';
  }
  // Asks for wanted names directly, so one that kProbes lacks is still checked.
  for (const std::string& name : want) EXPECT_TRUE(writer.HasAddition(name)) << name;
}

// Only strings directly in the array count. In "mixed array" the second "b" adds nothing, and 1,
// null and the nested ["c"] are passed over, which leaves a and b.
TEST(AttrWriterTest, TakesTheStringElementsOfAnArray) {
  static const struct {
    const char* name;
    const char* json;
    Names want;
  } kCases[] = {
      {"null", "null", {}},
      {"single string", R"("a")", {}},
      {"number", "1", {}},
      {"boolean", "true", {}},
      {"object", R"({"a": "b", "k": "v"})", {}},
      {"empty array", "[]", {}},
      {"mixed array", R"(["b", "a", 1, null, "b", ["c"]])", {"a", "b"}},
      {"object in array", R"([{"a": "b"}, "x"])", {"x"}},
      {"empty string", R"([""])", {""}},
      {"blanks kept", R"([" a", "a "])", {" a", "a "}},
      {"case kept", R"(["A", "B"])", {"A", "B"}},
      {"embedded nul", R"(["a\u0000b"])", {kNul}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Json::Value input = Parse(c.json);
    {
      SCOPED_TRACE("constructed");
      ExpectNames(AttrWriter(input), c.want);
    }
    {
      // The earlier x, a and c must go even when the input is no array: after null the writer
      // holds nothing, while after "mixed array" it holds a again only because that input names
      // it.
      SCOPED_TRACE("init replaces earlier names");
      AttrWriter writer(Parse(R"(["x", "a", "c"])"));
      writer.init(input);
      ExpectNames(writer, c.want);
    }
  }
}

TEST(AttrWriterTest, StartsWithoutNames) { ExpectNames(AttrWriter(), {}); }

TEST(AttrWriterTest, KeepsItsOwnCopyOfTheNames) {
  Json::Value input = Parse(R"(["a"])");
  const AttrWriter writer(input);
  // A writer that still referred to `input` would now hold x and b instead of a.
  input[0] = "x";
  input.append("b");
  ExpectNames(writer, {"a"});
}

// A writer asked for a and b, and a record that already holds n.
class WriteAdditionTest : public ::testing::Test {
 protected:
  const AttrWriter writer_{Parse(R"(["a", "b"])")};
  // gtest builds a new fixture for each test, so changes to this record never reach the next one.
  Json::Value record_ = Parse(R"({"n": 1})");
};

TEST_F(WriteAdditionTest, WritesOnlyTheNamesAskedForUnderAdditional) {
  static const struct {
    const char* name;
    const char* attr;
    int value;
    const char* want;
  } kSteps[] = {
      {"add", "a", 10, R"({"n": 1, "additional": {"a": 10}})"},
      {"add another", "b", 20, R"({"n": 1, "additional": {"a": 10, "b": 20}})"},
      {"replace", "a", 11, R"({"n": 1, "additional": {"a": 11, "b": 20}})"},
      {"not asked for", "c", 30, R"({"n": 1, "additional": {"a": 11, "b": 20}})"},
      {"other case", "A", 40, R"({"n": 1, "additional": {"a": 11, "b": 20}})"},
      {"record member", "n", 50, R"({"n": 1, "additional": {"a": 11, "b": 20}})"},
  };
  // The steps share one record, so their order matters: "replace" turns the 10 of the first step
  // into 11, and the last three must leave that result as it is.
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    writer_.WriteAddition(record_, s.attr, s.value);
    EXPECT_EQ(record_, Parse(s.want)) << record_.toStyledString();
  }
}

TEST_F(WriteAdditionTest, AddsNoAdditionalForANameNotAskedFor) {
  writer_.WriteAddition(record_, "c", 1);
  // A default writer has no names, so it drops even "a", which writer_ would take.
  AttrWriter().WriteAddition(record_, "a", 1);
  EXPECT_EQ(record_, Parse(R"({"n": 1})"));
  EXPECT_FALSE(record_.isMember("additional"));
}

TEST_F(WriteAdditionTest, KeepsOtherMembersOfAdditional) {
  // "z" is not among the writer's names, so this shows that the names limit what is added, not
  // what is already there.
  record_["additional"]["z"] = true;
  writer_.WriteAddition(record_, "b", "v");
  EXPECT_EQ(record_, Parse(R"({"n": 1, "additional": {"z": true, "b": "v"}})"));
}

TEST_F(WriteAdditionTest, MakesANullRecordAnObject) {
  Json::Value record;
  writer_.WriteAddition(record, "a", Parse("[1, 2]"));
  EXPECT_EQ(record, Parse(R"({"additional": {"a": [1, 2]}})"));
}

TEST_F(WriteAdditionTest, WriteAlwaysWritesIntoTheRecordItself) {
  writer_.Write(record_, "c", "x");  // not asked for
  writer_.Write(record_, "a", 10);   // asked for: still not under "additional"
  writer_.Write(record_, "n", 2);    // replaces
  EXPECT_EQ(record_, Parse(R"({"n": 2, "a": 10, "c": "x"})"));

  Json::Value record;
  // An empty name and a null value still make a member: the result differs from an empty object.
  AttrWriter().Write(record, "", Json::Value());
  EXPECT_EQ(record, Parse(R"({"": null})"));
}

}  // namespace
}  // namespace QARO_KBX
