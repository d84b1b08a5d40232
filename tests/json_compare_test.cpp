// The record comparator: a table of record pairs with the answers in both
// directions, and every pair of a pool of member values checked against the
// rule written out plainly.
#include "toolkit/json_compare.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <string>
#include <vector>

#include "tests/parse_json.h"

namespace QARO_KBX {
namespace {

using kbx_test::Parse;

TEST(JsonCompareTest, StartsWithEmptyKeyAndIncreasingOrder) {
  JsonCompare compare;
  EXPECT_EQ(compare.GetSortBy(), "");
  EXPECT_FALSE(compare.GetSortDecreasing());
  compare.SetSortBy("name");
  compare.SetSortDecreasing(true);
  EXPECT_EQ(compare.GetSortBy(), "name");
  EXPECT_TRUE(compare.GetSortDecreasing());
  compare.SetSortBy("");
  EXPECT_EQ(compare.GetSortBy(), "");
}

// Whether a goes before b, and b before a, in increasing and in decreasing
// order, under `key`.
struct PairCase {
  const char* name;
  const char* key;
  const char* a;
  const char* b;
  bool inc_ab, inc_ba, dec_ab, dec_ba;
};

const PairCase kPairCases[] = {
    {"texts without regard to case", "name", R"({"name": "alpha"})", R"({"name": "Beta"})", true,
     false, false, true},
    {"same text in another case", "name", R"({"name": "Alpha"})", R"({"name": "alpha"})", false,
     false, false, false},
    {"missing before text", "name", "{}", R"({"name": "a"})", true, false, false, true},
    {"missing before empty text, equal when decreasing", "name", "{}", R"({"name": ""})", true,
     false, false, false},
    {"explicit null and missing are equal", "name", R"({"name": null})", "{}", false, false, false,
     false},
    {"empty text before text", "name", R"({"name": ""})", R"({"name": "a"})", true, false, false,
     true},
    {"text stops at its first NUL", "name", R"({"name": "ab\u0000c"})", R"({"name": "AB\u0000d"})",
     false, false, false, false},
    {"integers by value, not as text", "port", R"({"port": 2})", R"({"port": 10})", true, false,
     false, true},
    {"negative and real", "port", R"({"port": -1})", R"({"port": 0.5})", true, false, false, true},
    {"booleans", "up", R"({"up": false})", R"({"up": true})", true, false, false, true},
    {"key that no record holds", "port", R"({"name": "a"})", R"({"name": "b"})", false, false,
     false, false},
    {"empty key is a member name", "", R"({"": "b"})", R"({"": "a"})", false, true, true, false},
    // The first argument's kind chooses the rule: a text against a number
    // compares with the number's text, a number against a text by kind.
    {"text against number: no consistent order", "name", R"({"name": "10"})", R"({"name": 9})",
     true, true, false, false},
};

TEST(JsonCompareTest, PairsInBothDirections) {
  for (const PairCase& c : kPairCases) {
    SCOPED_TRACE(c.name);
    const Json::Value a = Parse(c.a);
    const Json::Value b = Parse(c.b);
    for (bool decreasing : {false, true}) {
      SCOPED_TRACE(decreasing ? "decreasing" : "increasing");
      const bool want_ab = decreasing ? c.dec_ab : c.inc_ab;
      const bool want_ba = decreasing ? c.dec_ba : c.inc_ba;
      JsonCompare compare;
      compare.SetSortDecreasing(decreasing);
      compare.SetSortBy(c.key);
      EXPECT_EQ(compare.Compare(a, b), want_ab);
      EXPECT_EQ(compare.Compare(b, a), want_ba);
      // CompareByKey uses the key it is given, in the stored direction.
      compare.SetSortBy("other");
      EXPECT_EQ(compare.CompareByKey(a, b, c.key), want_ab);
      EXPECT_EQ(compare.CompareByKey(b, a, c.key), want_ba);
    }
  }
}

// The rule as plainly as it can be written: the member of a chooses text
// (copies, strcasecmp) or JsonCpp's ordering.
bool ModelBefore(const Json::Value& a, const Json::Value& b, const std::string& key,
                 bool decreasing) {
  const Json::Value& va = a[key];
  const Json::Value& vb = b[key];
  if (va.isString()) {
    const int order = strcasecmp(va.asString().c_str(), vb.asString().c_str());
    return decreasing ? order > 0 : order < 0;
  }
  return decreasing ? va > vb : va < vb;
}

// Records holding every kind of member under "k", texts made in each way
// JsonCpp stores them.
std::vector<Json::Value> PoolOfRecords() {
  std::vector<Json::Value> members = {
      Json::Value(),
      Json::Value(""),
      Json::Value("a"),
      Json::Value("A"),
      Json::Value("b"),
      Json::Value("Beta"),
      Json::Value("10"),
      Json::Value("9"),
      Json::Value("true"),
      Json::Value(Json::StaticString("beta")),
      Json::Value(std::string("a\0z", 3)),
      Json::Value(Json::stringValue),
      // A string without any text: reads as the empty text.
      Json::Value(Json::StaticString(nullptr)),
      Json::Value(9),
      Json::Value(10),
      Json::Value(-1),
      Json::Value(3000000000u),
      Json::Value(2.5),
      Json::Value(true),
      Json::Value(false),
      Parse("[1]"),
      Parse(R"({"x": 1})"),
  };
  std::vector<Json::Value> records;
  records.push_back(Json::Value(Json::objectValue));  // no member at all
  for (const Json::Value& member : members) {
    Json::Value record(Json::objectValue);
    record["k"] = member;
    records.push_back(record);
  }
  return records;
}

TEST(JsonCompareTest, EveryPairAgreesWithThePlainRule) {
  const std::vector<Json::Value> pool = PoolOfRecords();
  for (bool decreasing : {false, true}) {
    JsonCompare compare;
    compare.SetSortBy("k");
    compare.SetSortDecreasing(decreasing);
    for (const Json::Value& a : pool) {
      for (const Json::Value& b : pool) {
        SCOPED_TRACE(a.toStyledString() + " vs " + b.toStyledString() +
                     (decreasing ? " decreasing" : " increasing"));
        bool want = false;
        bool want_throw = false;
        try {
          want = ModelBefore(a, b, "k", decreasing);
        } catch (const Json::LogicError&) {
          want_throw = true;
        }
        if (want_throw) {
          // A text against an array or object: JsonCpp has no text for it.
          EXPECT_THROW(compare.Compare(a, b), Json::LogicError);
        } else {
          EXPECT_EQ(compare.Compare(a, b), want);
        }
      }
      EXPECT_FALSE(compare.Compare(a, a));
    }
  }
}

TEST(JsonCompareTest, JsonCppFailuresPassThroughAndLeaveRecordsAlone) {
  JsonCompare compare;
  compare.SetSortBy("k");
  const Json::Value text = Parse(R"({"k": "x"})");
  const Json::Value array = Parse(R"({"k": [1]})");
  const Json::Value not_a_record(5);
  EXPECT_THROW(compare.Compare(text, array), Json::LogicError);
  EXPECT_THROW(compare.Compare(not_a_record, text), Json::LogicError);
  EXPECT_THROW(compare.Compare(text, not_a_record), Json::LogicError);
  EXPECT_EQ(text, Parse(R"({"k": "x"})"));
  EXPECT_EQ(array, Parse(R"({"k": [1]})"));
  // A missing member is looked up, not added.
  const Json::Value empty(Json::objectValue);
  EXPECT_FALSE(compare.Compare(empty, empty));
  EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
}  // namespace QARO_KBX
