// ListServerV1 with every JSON kind, and the int extremes, in each of its four
// parameters, against the fake platform with three hosts. A parameter of the
// wrong kind leaves the handler's default in force; only the exact text
// "desc" asks for decreasing order; an offset below 0 or a limit below -1 is
// answered with 402. Numbers count as ints exactly when JsonCpp says isInt(),
// which takes an unsigned number or a real with an integral value within the
// range of int.
#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "client_api/list_server.h"
#include "devhost/webapi/dev_webapi.h"
#include "tests/fake_platform.h"
#include "tests/parse_json.h"

namespace {

using Outcome = devhost::Response::Outcome;
using kbx_test::ServerNames;

// What one call must answer.
struct Want {
  enum Kind { kPage, kAnyOrder, kTotalOnly, kRefused } kind;
  const char* names;  // the page, in order (kPage)
  unsigned total;
  int offset;
};

constexpr Want Page(const char* names, unsigned total, int offset) {
  return {Want::kPage, names, total, offset};
}
// The whole list, sorted by a key that no record holds: any order will do.
constexpr Want kAnyOrder = {Want::kAnyOrder, "C,a,b", 3, 0};
constexpr Want kTotalOnly = {Want::kTotalOnly, nullptr, 3, 0};
constexpr Want kRefused = {Want::kRefused, nullptr, 0, 0};

// The hosts, listed b, C, a; by name a, b, C (without regard to case); by ip
// b, a, C.
fake::Script ThreeHosts() {
  fake::Script script;
  script.hosts = {{"b(1)", "10.0.0.1"}, {"C", "10.0.0.3"}, {"a", "10.0.0.2"}};
  return script;
}

// What each parameter is sent with, besides the one under test.
Json::Value Base(const char* param) {
  Json::Value base(Json::objectValue);
  const std::string name = param;
  if (name == "sort_direction") base["sort_by"] = "name";
  if (name == "offset") {
    base["sort_by"] = "name";
    base["limit"] = 2;
  }
  if (name == "limit") {
    base["sort_by"] = "name";
    base["offset"] = 1;
  }
  return base;
}

std::vector<std::string> Split(const std::string& names) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (std::string::size_type comma; (comma = names.find(',', start)) != std::string::npos;
       start = comma + 1) {
    parts.push_back(names.substr(start, comma - start));
  }
  parts.push_back(names.substr(start));
  return parts;
}

void ExpectAnswer(const devhost::Response& response, const Want& want) {
  EXPECT_EQ(response.refused(), 0);
  if (want.kind == Want::kRefused) {
    EXPECT_EQ(response.outcome(), Outcome::kError);
    EXPECT_EQ(response.error_code(), 402);
    EXPECT_TRUE(response.error_detail().isNull());
    return;
  }
  ASSERT_EQ(response.outcome(), Outcome::kSuccess) << "error " << response.error_code();
  const Json::Value& data = response.data();
  if (want.kind == Want::kTotalOnly) {
    EXPECT_EQ(data.getMemberNames(), std::vector<std::string>{"total"});
    EXPECT_EQ(data["total"], Json::Value(want.total));
    return;
  }
  EXPECT_EQ(data.getMemberNames(), (std::vector<std::string>{"offset", "servers", "total"}));
  EXPECT_EQ(data["total"], Json::Value(want.total));
  EXPECT_EQ(data["offset"], Json::Value(want.offset));
  if (want.kind == Want::kPage) {
    EXPECT_EQ(ServerNames(data), want.names);
  } else {
    std::vector<std::string> names = Split(ServerNames(data));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, Split(want.names));
  }
}

Json::Value Array(const char* text) {
  Json::Value array(Json::arrayValue);
  array.append(text);
  return array;
}

Json::Value Object(const char* name, const Json::Value& value) {
  Json::Value object(Json::objectValue);
  object[name] = value;
  return object;
}

TEST(ListServerBadInputTest, EachParameterWithEachKindOfValue) {
  // The columns: "sort_direction" with "sort_by" "name"; "sort_by" alone;
  // "offset" with "sort_by" "name" and "limit" 2; "limit" with "sort_by"
  // "name" and "offset" 1.
  const Want asc = Page("a,b,C", 3, 0);
  const Want desc = Page("C,b,a", 3, 0);
  const Want key_order = Page("b,C,a", 3, 0);
  const Want first_two = Page("a,b", 2, 0);    // offset 0, limit 2
  const Want from_second = Page("b,C", 2, 1);  // offset 1, no limit or limit 2
  const Want second = Page("b", 1, 1);         // offset 1, limit 1
  const std::string huge = "desc" + std::string(1 << 20, 'x');
  static const char* const kParams[] = {"sort_direction", "sort_by", "offset", "limit"};
  const struct {
    const char* name;
    Json::Value value;
    Want want[4];  // in the order of kParams
  } kCases[] = {
      {"null", Json::Value(), {asc, key_order, first_two, from_second}},
      {"bool", Json::Value(true), {asc, key_order, first_two, from_second}},
      {"int 1", Json::Value(1), {asc, key_order, from_second, second}},
      {"int 0", Json::Value(0), {asc, key_order, first_two, kTotalOnly}},
      {"-1", Json::Value(-1), {asc, key_order, kRefused, from_second}},
      {"-2", Json::Value(-2), {asc, key_order, kRefused, kRefused}},
      {"INT_MIN", Json::Value(INT_MIN), {asc, key_order, kRefused, kRefused}},
      {"INT_MAX", Json::Value(INT_MAX), {asc, key_order, Page("", 0, INT_MAX), from_second}},
      {"uint beyond int", Json::Value(3000000000u), {asc, key_order, first_two, from_second}},
      {"uint within int", Json::Value(1u), {asc, key_order, from_second, second}},
      {"int64 below INT_MIN",
       Json::Value(Json::Int64{INT_MIN} - 1),
       {asc, key_order, first_two, from_second}},
      {"real", Json::Value(1.5), {asc, key_order, first_two, from_second}},
      {"integral real", Json::Value(1.0), {asc, key_order, from_second, second}},
      {"integral real -2", Json::Value(-2.0), {asc, key_order, kRefused, kRefused}},
      {"integral real beyond int", Json::Value(1e10), {asc, key_order, first_two, from_second}},
      {"string desc", Json::Value("desc"), {desc, kAnyOrder, first_two, from_second}},
      {"string asc", Json::Value("asc"), {asc, kAnyOrder, first_two, from_second}},
      {"string name", Json::Value("name"), {asc, asc, first_two, from_second}},
      {"string ip", Json::Value("ip"), {asc, Page("b,a,C", 3, 0), first_two, from_second}},
      {"string of digits", Json::Value("1"), {asc, kAnyOrder, first_two, from_second}},
      {"empty string", Json::Value(""), {asc, key_order, first_two, from_second}},
      {"huge string", Json::Value(huge), {asc, kAnyOrder, first_two, from_second}},
      {"desc and a NUL",
       Json::Value(std::string("desc\0", 5)),
       {asc, kAnyOrder, first_two, from_second}},
      {"name and a NUL",
       Json::Value(std::string("name\0", 5)),
       {asc, kAnyOrder, first_two, from_second}},
      {"invalid UTF-8", Json::Value("desc\xff\xfe"), {asc, kAnyOrder, first_two, from_second}},
      {"array", Array("desc"), {asc, key_order, first_two, from_second}},
      {"object", Object("desc", "desc"), {asc, key_order, first_two, from_second}},
  };
  for (const auto& c : kCases) {
    for (int p = 0; p < 4; ++p) {
      SCOPED_TRACE(std::string(c.name) + " as " + kParams[p]);
      Json::Value params = Base(kParams[p]);
      params[kParams[p]] = c.value;
      fake::Reset(ThreeHosts());
      devhost::Request request(params);
      devhost::Response response;
      ListServerV1(&request, &response);
      ExpectAnswer(response, c.want[p]);
      EXPECT_TRUE(fake::Log().empty());
      EXPECT_TRUE(fake::LiveHandles().empty());
      EXPECT_TRUE(fake::Problems().empty());
    }
  }
}

}  // namespace
