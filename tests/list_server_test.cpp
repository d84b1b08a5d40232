// ListServerV1 against the fake platform: the call sequence, the failure
// points with their log lines, handle replacement and clean-up, the records,
// the parameters and the exceptions that pass through.
#include "client_api/list_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "devhost/webapi/dev_webapi.h"
#include "tests/fake_platform.h"
#include "tests/parse_json.h"
#include "toolkit/json_compare.h"
#include "toolkit/json_sorter.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Outcome = devhost::Response::Outcome;
using kbx_test::Parse;
using kbx_test::ServerNames;

// Every test starts from a clean fake and ends with every handle that the
// handler held freed and none used after it was freed or taken back. Unless a
// test expects an exception, the outcome must already be set whenever a
// handle is freed.
class ListServerTest : public ::testing::Test {
 protected:
  // A test that needs its own script calls Start again, which drops this response and this script
  // together. A test without special needs can call the handler straight away.
  void SetUp() override { Start(fake::Script()); }

  // These checks see the state left by the last Start. Tests that restart the fake in a loop
  // therefore repeat them inside the loop where a case in the middle has to be covered.
  void TearDown() override {
    EXPECT_THAT(fake::LiveHandles(), IsEmpty());
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }

  // Resets the fake with `script` and takes a fresh response.
  void Start(fake::Script script, bool outcome_before_free = true) {
    // A new response per Start keeps the outcome of an earlier case from satisfying the checks of
    // the next one, the kNone comparison in the hook below among them.
    response_ = std::make_unique<devhost::Response>();
    if (outcome_before_free) {
      // The hook reads response_ through the fixture when a call is recorded, so it sees the
      // response of the current case. It takes the place of any on_call that the script brought
      // along.
      script.on_call = [this](const std::string& line) {
        // The text matches both "QLIBCSzListFree(L1)" and "QLIBCSzHashFree(H1)", so one test
        // covers the two kinds of handle.
        if (line.find("Free(") != std::string::npos) {
          EXPECT_NE(response_->outcome(), Outcome::kNone) << line << " before the outcome";
        }
      };
    }
    // The script goes in last, once the hook is attached. It was taken by value, so a caller that
    // passed a named script keeps its own unchanged.
    fake::Reset(std::move(script));
  }

  // Runs one call with the parameters `params` (a JSON object as text).
  void Call(const std::string& params = "{}") {
    // The request lives for this one call, while the response belongs to the fixture and stays
    // readable for the checks that follow.
    devhost::Request request(Parse(params));
    ListServerV1(&request, response_.get());
    // An exception from the handler leaves Call before this line, so the tests that expect a throw
    // do not get this check.
    EXPECT_EQ(response_->refused(), 0);
  }

  // The checks are EXPECT rather than ASSERT, so a wrong outcome still reports the code that came
  // with it. They do not end the calling test, which has to look at HasFailure itself if it wants
  // to stop.
  void ExpectError(int code) {
    EXPECT_EQ(response_->outcome(), Outcome::kError);
    EXPECT_EQ(response_->error_code(), code);
    EXPECT_TRUE(response_->error_detail().isNull());
  }

  // Returns the data of a success, after checking that the call succeeded
  // with a full page: "servers", "total" and "offset".
  const Json::Value& Page() {
    // The reference returned below points into response_, so it must not be used after the next
    // Start, which destroys that response.
    EXPECT_EQ(response_->outcome(), Outcome::kSuccess);
    const Json::Value& data = response_->data();
    // The match is exact, so an additional member fails as well. JsonCpp returns member names in
    // sorted order, which is why "offset" comes first here.
    EXPECT_THAT(data.getMemberNames(), ElementsAre("offset", "servers", "total"));
    EXPECT_TRUE(data["servers"].isArray());
    return data;
  }

  // Held by pointer so that Start can swap in a new response while the hook, which captured the
  // fixture and not the response, goes on working.
  std::unique_ptr<devhost::Response> response_;
};

// Only the hosts are set; the other script fields keep their defaults, and the tests change those
// they need on the returned script.
fake::Script WithHosts(std::vector<fake::Host> hosts) {
  fake::Script script;
  script.hosts = std::move(hosts);
  return script;
}

// The whole call sequence of a successful call, with and without the
// discovery library and the key listing handing back other handles.
TEST_F(ListServerTest, CallSequenceUsesAndFreesTheHandlesHeldAtTheTime) {
  // In the expected calls "H1->H2" means that H1 was passed in and H2 came back. From then on the
  // handler has to use H2: in "hash replaced" the listing, the lookup and the free all name H2,
  // and H1 is not freed by the handler. The list is freed before the hash in each case.
  static const struct {
    const char* name;
    bool hash_replaced;
    bool list_replaced;
    bool item_text_until_next_call;
    std::vector<std::string> calls;
  } kCases[] = {
      {"same handles",
       false,
       false,
       false,
       {"QLIBCSzHashAlloc(1024)=H1", "QLIBCSzListAlloc(1024)=L1", "QAROFHOSTDumpHost()=0",
        "QAROFHOSTGet2Hash(H1)=0", "QLIBCSzHashEnumKey(H1,L1)=0", "QLIBCSzListGet(L1,0)",
        "QLIBCSzHashGetValue(H1,alpha(1))", "QLIBCSzListFree(L1)", "QLIBCSzHashFree(H1)"}},
      // The value is looked up under the handler's copy of the item's text.
      {"item text good only until the next call",
       false,
       false,
       true,
       {"QLIBCSzHashAlloc(1024)=H1", "QLIBCSzListAlloc(1024)=L1", "QAROFHOSTDumpHost()=0",
        "QAROFHOSTGet2Hash(H1)=0", "QLIBCSzHashEnumKey(H1,L1)=0", "QLIBCSzListGet(L1,0)",
        "QLIBCSzHashGetValue(H1,alpha(1))", "QLIBCSzListFree(L1)", "QLIBCSzHashFree(H1)"}},
      {"hash replaced",
       true,
       false,
       false,
       {"QLIBCSzHashAlloc(1024)=H1", "QLIBCSzListAlloc(1024)=L1", "QAROFHOSTDumpHost()=0",
        "QAROFHOSTGet2Hash(H1->H2)=0", "QLIBCSzHashEnumKey(H2,L1)=0", "QLIBCSzListGet(L1,0)",
        "QLIBCSzHashGetValue(H2,alpha(1))", "QLIBCSzListFree(L1)", "QLIBCSzHashFree(H2)"}},
      {"list replaced",
       false,
       true,
       false,
       {"QLIBCSzHashAlloc(1024)=H1", "QLIBCSzListAlloc(1024)=L1", "QAROFHOSTDumpHost()=0",
        "QAROFHOSTGet2Hash(H1)=0", "QLIBCSzHashEnumKey(H1,L1->L2)=0", "QLIBCSzListGet(L2,0)",
        "QLIBCSzHashGetValue(H1,alpha(1))", "QLIBCSzListFree(L2)", "QLIBCSzHashFree(H1)"}},
      {"both replaced",
       true,
       true,
       false,
       {"QLIBCSzHashAlloc(1024)=H1", "QLIBCSzListAlloc(1024)=L1", "QAROFHOSTDumpHost()=0",
        "QAROFHOSTGet2Hash(H1->H2)=0", "QLIBCSzHashEnumKey(H2,L1->L2)=0", "QLIBCSzListGet(L2,0)",
        "QLIBCSzHashGetValue(H2,alpha(1))", "QLIBCSzListFree(L2)", "QLIBCSzHashFree(H2)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake::Script script = WithHosts({{"alpha(1)", "10.0.0.1"}});
    script.get2hash_replaces = c.hash_replaced;
    script.enum_key_replaces = c.list_replaced;
    script.item_text_until_next_call = c.item_text_until_next_call;
    Start(script);
    Call();
    // The comparison covers the complete trace in order, so a stray QLIBCErrGet or syslog on the
    // success path would fail here too.
    EXPECT_THAT(fake::Calls(), ElementsAreArray(c.calls));
    const Json::Value& data = Page();
    // The lookup in the trace used "alpha(1)" while the record says "alpha": the name is cut for
    // the answer and not for the hash.
    EXPECT_EQ(data["servers"], Parse(R"([{"name":"alpha","ip":"10.0.0.1"}])"));
    EXPECT_EQ(data["total"].asUInt(), 1u);
    EXPECT_EQ(data["offset"].asInt(), 0);
    EXPECT_THAT(fake::Log(), IsEmpty());
    // Repeated from TearDown because the next case resets the fake, after which a handle left over
    // from this one could no longer be reported.
    EXPECT_THAT(fake::LiveHandles(), IsEmpty());
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }
}

// Only a negative result of a discovery or listing call is a failure.
TEST_F(ListServerTest, PositiveResultsOfThePlatformCallsCountAsSuccess) {
  // A handler that took any nonzero result for an error would answer 600 at the first of these
  // three calls instead of a page.
  fake::Script script = WithHosts({{"a", "1.1.1.1"}});
  script.dump_result = 1;
  script.get2hash_result = 2;
  script.enum_key_result = 3;
  Start(script);
  Call();
  EXPECT_EQ(Page()["total"].asUInt(), 1u);
  EXPECT_THAT(fake::Log(), IsEmpty());
}

// The cases follow the order of the handler's calls. Each expected trace stops at the failing
// call, continues with the error query and the log line where there are any, and ends by freeing
// what exists at that point: nothing after a failed hash allocation, H1 alone after a failed list
// allocation, list then hash later on.
TEST_F(ListServerTest, EachFailurePointLogsAnswersAndFreesWhatWasAllocated) {
  static const char kOutOfMemory[] = "%s:%d Out of memory";
  static const struct {
    const char* name;
    // A lambda without captures converts to a plain function pointer, so the setups can sit in a
    // static table.
    void (*setup)(fake::Script&);
    int code;
    int priority;
    const char* format;
    // The text contains the line number of the log statement in list_server.cpp. An edit that
    // moves such a statement changes the expected text, and the numbers in this table have to move
    // with it.
    const char* text;
    std::vector<std::string> calls;
  } kCases[] = {
      {"hash allocation",
       [](fake::Script& s) { s.hash_alloc_fails = true; },
       403,
       LOG_ERR,
       kOutOfMemory,
       "list_server.cpp:58 Out of memory",
       {"QLIBCSzHashAlloc(1024)=null", "syslog(3)"}},
      {"list allocation",
       [](fake::Script& s) { s.list_alloc_fails = true; },
       403,
       LOG_ERR,
       kOutOfMemory,
       "list_server.cpp:65 Out of memory",
       {"QLIBCSzHashAlloc(1024)=H1", "QLIBCSzListAlloc(1024)=null", "syslog(3)",
        "QLIBCSzHashFree(H1)"}},
      {"dump",
       [](fake::Script& s) {
         s.dump_result = -1;
         // This is the value that QLIBCErrGet hands back; the handler puts it into the log line,
         // while the answer carries the fixed code 600.
         s.last_error = 0x1F03;
       },
       600,
       LOG_DEBUG,
       "%s:%d QAROFHOSTDumpHost() failed!! qaroerr=[0x%04X]",
       "list_server.cpp:72 QAROFHOSTDumpHost() failed!! qaroerr=[0x1F03]",
       {"QLIBCSzHashAlloc(1024)=H1", "QLIBCSzListAlloc(1024)=L1", "QAROFHOSTDumpHost()=-1",
        "QLIBCErrGet()=0x1F03", "syslog(7)", "QLIBCSzListFree(L1)", "QLIBCSzHashFree(H1)"}},
      {"hash load",
       [](fake::Script& s) {
         // The result -5 shows up in the trace but not in the log, which reports the last error
         // instead. That error is padded to four digits, so 0x2A becomes 0x002A.
         s.get2hash_result = -5;
         s.last_error = 0x2A;
       },
       600,
       LOG_DEBUG,
       "%s:%d QAROFHOSTGet2Hash() failed!! qaroerr=[0x%04X]",
       "list_server.cpp:77 QAROFHOSTGet2Hash() failed!! qaroerr=[0x002A]",
       {"QLIBCSzHashAlloc(1024)=H1", "QLIBCSzListAlloc(1024)=L1", "QAROFHOSTDumpHost()=0",
        "QAROFHOSTGet2Hash(H1)=-5", "QLIBCErrGet()=0x2A", "syslog(7)", "QLIBCSzListFree(L1)",
        "QLIBCSzHashFree(H1)"}},
      {"hash load after replacing the hash",
       [](fake::Script& s) {
         s.get2hash_result = -1;
         // The hash is exchanged although the call fails. The handler must take over the new
         // handle before it looks at the result, since the trace expects H2 to be freed and not
         // H1.
         s.get2hash_replaces = true;
         // Written in lower case here and expected as 0xBEEF, because %X prints capital digits.
         s.last_error = 0xbeef;
       },
       600,
       LOG_DEBUG,
       "%s:%d QAROFHOSTGet2Hash() failed!! qaroerr=[0x%04X]",
       "list_server.cpp:77 QAROFHOSTGet2Hash() failed!! qaroerr=[0xBEEF]",
       {"QLIBCSzHashAlloc(1024)=H1", "QLIBCSzListAlloc(1024)=L1", "QAROFHOSTDumpHost()=0",
        "QAROFHOSTGet2Hash(H1->H2)=-1", "QLIBCErrGet()=0xBEEF", "syslog(7)", "QLIBCSzListFree(L1)",
        "QLIBCSzHashFree(H2)"}},
      {"key listing",
       [](fake::Script& s) {
         s.enum_key_result = -1;
         // %04X gives a minimum width and not a maximum, so the five digits of 0x12345 reach the
         // log uncut.
         s.last_error = 0x12345;
       },
       600,
       LOG_DEBUG,
       "%s:%d QLIBCSzHashEnumKey() failed!! qaroerr=[0x%04X]",
       "list_server.cpp:83 QLIBCSzHashEnumKey() failed!! qaroerr=[0x12345]",
       {"QLIBCSzHashAlloc(1024)=H1", "QLIBCSzListAlloc(1024)=L1", "QAROFHOSTDumpHost()=0",
        "QAROFHOSTGet2Hash(H1)=0", "QLIBCSzHashEnumKey(H1,L1)=-1", "QLIBCErrGet()=0x12345",
        "syslog(7)", "QLIBCSzListFree(L1)", "QLIBCSzHashFree(H1)"}},
      {"key listing after replacing the list",
       [](fake::Script& s) {
         // No last_error is set in this case, so the log shows 0x0000 and the trace, which does
         // not pad, shows 0x0.
         s.enum_key_result = -2;
         s.enum_key_replaces = true;
       },
       600,
       LOG_DEBUG,
       "%s:%d QLIBCSzHashEnumKey() failed!! qaroerr=[0x%04X]",
       "list_server.cpp:83 QLIBCSzHashEnumKey() failed!! qaroerr=[0x0000]",
       {"QLIBCSzHashAlloc(1024)=H1", "QLIBCSzListAlloc(1024)=L1", "QAROFHOSTDumpHost()=0",
        "QAROFHOSTGet2Hash(H1)=0", "QLIBCSzHashEnumKey(H1,L1->L2)=-2", "QLIBCErrGet()=0x0",
        "syslog(7)", "QLIBCSzListFree(L2)", "QLIBCSzHashFree(H1)"}},
      {"key listing after taking the list back",
       [](fake::Script& s) {
         s.enum_key_result = -1;
         // The list handle is null after the failed call. The expected trace has no
         // QLIBCSzListFree at all: the handler must skip a null list and still free the hash.
         s.enum_key_gives_null = true;
         s.last_error = 7;
       },
       600,
       LOG_DEBUG,
       "%s:%d QLIBCSzHashEnumKey() failed!! qaroerr=[0x%04X]",
       "list_server.cpp:83 QLIBCSzHashEnumKey() failed!! qaroerr=[0x0007]",
       {"QLIBCSzHashAlloc(1024)=H1", "QLIBCSzListAlloc(1024)=L1", "QAROFHOSTDumpHost()=0",
        "QAROFHOSTGet2Hash(H1)=0", "QLIBCSzHashEnumKey(H1,L1->null)=-1", "QLIBCErrGet()=0x7",
        "syslog(7)", "QLIBCSzHashFree(H1)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake::Script script = WithHosts({{"a", "1.1.1.1"}});
    // The setup runs after the host is in place and before Start, which works on a copy; a change
    // to the script after Start would have no effect.
    c.setup(script);
    Start(script);
    Call();
    ExpectError(c.code);
    EXPECT_THAT(fake::Calls(), ElementsAreArray(c.calls));
    // ASSERT, because the lines below index the first entry. The size also rules out a second log
    // line for the same failure.
    ASSERT_EQ(fake::Log().size(), 1u);
    EXPECT_EQ(fake::Log()[0].priority, c.priority);
    // The format is checked besides the finished text, so a message assembled in some other way
    // but reading the same would fail.
    EXPECT_EQ(fake::Log()[0].format, c.format);
    EXPECT_EQ(fake::Log()[0].text, c.text);
    EXPECT_THAT(fake::LiveHandles(), IsEmpty());
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }
}

TEST_F(ListServerTest, NullRequestIsAnswered101WithoutTouchingThePlatform) {
  ListServerV1(nullptr, response_.get());
  ExpectError(101);
  // Call always passes a request and so cannot be used here, which is why its check of refused()
  // is repeated by hand.
  EXPECT_EQ(response_->refused(), 0);
  EXPECT_THAT(fake::Calls(), IsEmpty());
}

TEST_F(ListServerTest, NullResponseReturnsAtOnce) {
  // With a response, an offset of -1 would be answered with 402. Here there is nowhere to put an
  // answer, so the handler has to return before it reads the parameters or calls the platform.
  devhost::Request request(Parse(R"({"offset":-1})"));
  ListServerV1(&request, nullptr);
  // The missing response has to be noticed before the missing request, because the 101 answer
  // would otherwise be written through a null pointer.
  ListServerV1(nullptr, nullptr);
  EXPECT_THAT(fake::Calls(), IsEmpty());
}

// One record per key, in the order of the key list (no sort key): the name is
// the key cut before its first "(", the ip the value under the full key.
TEST_F(ListServerTest, RecordsCutTheNameAndLookUpTheFullKey) {
  // The cut stops right before the bracket, so "alpha (1)" keeps its blank, and no closing bracket
  // is needed, as "open (end" shows. "alpha(1)" and "alpha(2)" give two records with the same
  // name, an empty key still gives a record, and the ip text is passed on without being checked.
  static const struct {
    const char* key;
    const char* ip;
    const char* name;
  } kHosts[] = {
      {"alpha(1)", "10.0.0.1", "alpha"},
      {"alpha (1)", "10.0.0.2", "alpha "},
      {"(lead)", "10.0.0.3", ""},
      {"a(b)(c)", "10.0.0.4", "a"},
      {"plain", "10.0.0.5", "plain"},
      {"alpha(2)", "10.0.0.6", "alpha"},
      {"", "10.0.0.7", ""},
      {"bad ip", "not an address", "bad ip"},
      {"open (end", "", "open "},
      {"Zed", "10.0.0.9", "Zed"},
  };
  fake::Script script;
  Json::Value want(Json::arrayValue);
  std::vector<std::string> lookups;
  // One pass builds the script, the expected records and the expected lookups from the same row,
  // so the three stay in step when a row is added.
  for (const auto& host : kHosts) {
    script.hosts.push_back({host.key, host.ip});
    Json::Value record(Json::objectValue);
    record["name"] = host.name;
    record["ip"] = host.ip;
    want.append(record);
    lookups.push_back(std::string("QLIBCSzHashGetValue(H1,") + host.key + ")");
  }
  Start(script);
  Call();
  const Json::Value& data = Page();
  // Comparing the arrays checks the order of the records too, which without a sort key is the
  // order of the key list.
  EXPECT_EQ(data["servers"], want);
  EXPECT_EQ(data["total"].asUInt(), std::size(kHosts));
  EXPECT_THAT(fake::CallsTo("QLIBCSzHashGetValue"), ElementsAreArray(lookups));
}

// An item without text names no host and is passed over without a lookup; a
// key whose value is missing gets the empty "ip".
TEST_F(ListServerTest, NullItemsAreSkippedAndNullValuesGiveAnEmptyIp) {
  fake::Script script = WithHosts(
      {{"a", "1.1.1.1"}, {std::nullopt, "2.2.2.2"}, {"b", std::nullopt}, {"c", "3.3.3.3"}});
  script.count = 6;  // two indexes past the items, which the list answers with null
  Start(script);
  Call();
  EXPECT_EQ(Page()["servers"], Parse(R"([{"name":"a","ip":"1.1.1.1"},{"name":"b","ip":""},)"
                                     R"({"name":"c","ip":"3.3.3.3"}])"));
  // Six reads against three lookups: a null item in the middle does not end the loop, and nulls at
  // the end are read up to the reported count.
  EXPECT_EQ(fake::CallsTo("QLIBCSzListGet").size(), 6u);
  EXPECT_THAT(fake::CallsTo("QLIBCSzHashGetValue"),
              ElementsAre("QLIBCSzHashGetValue(H1,a)", "QLIBCSzHashGetValue(H1,b)",
                          "QLIBCSzHashGetValue(H1,c)"));
}

TEST_F(ListServerTest, NoItemsGiveAnEmptyPage) {
  // Three of the four cases have a host in the table, so their empty page comes from the count or
  // from the missing list handle and not from a lack of hosts.
  static const struct {
    const char* name;
    std::vector<fake::Host> hosts;
    std::optional<int32_t> count;
    bool list_taken_back;
  } kCases[] = {
      {"empty table", {}, std::nullopt, false},
      {"count 0", {{"a", "1.1.1.1"}}, 0, false},
      {"negative count", {{"a", "1.1.1.1"}}, -3, false},
      {"list taken back by the key listing", {{"a", "1.1.1.1"}}, std::nullopt, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake::Script script = WithHosts(c.hosts);
    script.count = c.count;
    script.enum_key_gives_null = c.list_taken_back;
    Start(script);
    Call();
    const Json::Value& data = Page();
    EXPECT_EQ(data["servers"].size(), 0u);
    EXPECT_EQ(data["total"].asUInt(), 0u);
    EXPECT_EQ(data["offset"].asInt(), 0);
    // With a count of -3 no item may be read. A loop that turned the count into an unsigned number
    // first would run far past the list.
    EXPECT_THAT(fake::CallsTo("QLIBCSzListGet"), IsEmpty());
    // The hash is freed exactly once in each case, also when the list is gone and has nothing to
    // free.
    EXPECT_THAT(fake::CallsTo("QLIBCSzHashFree"), ElementsAre("QLIBCSzHashFree(H1)"));
    EXPECT_THAT(fake::LiveHandles(), IsEmpty());
  }
}

// Hosts in key-list order b, A, c; by name A, b, c; by ip b, c, A.
TEST_F(ListServerTest, ParametersChooseOrderAndPage) {
  static const struct {
    const char* name;
    // A value of the wrong type acts like an absent one: an offset of "1" or 1.5 starts at 0, and
    // a sort key of 5 leaves the order alone. The direction has to be exactly "desc" to reverse,
    // so "DESC" and "desc " sort upwards.
    const char* params;
    int code;           // 0: success
    const char* names;  // the page, or null when only "total" is answered
    // For a page this counts the records on the page and not all hosts: offset 1 with limit 1
    // gives 1. With limit 0 it is the full count, 3, whatever the offset.
    unsigned int total;
    // The offset comes back as requested even past the end, so 99 stays 99 with an empty page.
    // Rows that expect an error or the total alone do not compare it.
    int offset;
  } kCases[] = {
      {"no parameters", "{}", 0, "b,A,c", 3, 0},
      {"by name", R"({"sort_by":"name"})", 0, "A,b,c", 3, 0},
      {"by name desc", R"({"sort_by":"name","sort_direction":"desc"})", 0, "c,b,A", 3, 0},
      {"by ip desc", R"({"sort_by":"ip","sort_direction":"desc"})", 0, "A,c,b", 3, 0},
      {"by ip", R"({"sort_by":"ip","sort_direction":"asc"})", 0, "b,c,A", 3, 0},
      {"DESC", R"({"sort_by":"name","sort_direction":"DESC"})", 0, "A,b,c", 3, 0},
      {"Desc", R"({"sort_by":"name","sort_direction":"Desc"})", 0, "A,b,c", 3, 0},
      {"desc and blank", R"({"sort_by":"name","sort_direction":"desc "})", 0, "A,b,c", 3, 0},
      {"empty direction", R"({"sort_by":"name","sort_direction":""})", 0, "A,b,c", 3, 0},
      {"direction number", R"({"sort_by":"name","sort_direction":1})", 0, "A,b,c", 3, 0},
      {"direction bool", R"({"sort_by":"name","sort_direction":true})", 0, "A,b,c", 3, 0},
      {"direction null", R"({"sort_by":"name","sort_direction":null})", 0, "A,b,c", 3, 0},
      {"direction array", R"({"sort_by":"name","sort_direction":["desc"]})", 0, "A,b,c", 3, 0},
      {"direction object", R"({"sort_by":"name","sort_direction":{"desc":"desc"}})", 0, "A,b,c", 3,
       0},
      {"empty sort key keeps the order", R"({"sort_by":"","sort_direction":"desc"})", 0, "b,A,c", 3,
       0},
      {"sort key number", R"({"sort_by":5,"sort_direction":"desc"})", 0, "b,A,c", 3, 0},
      {"sort key array", R"({"sort_by":["name"],"sort_direction":"desc"})", 0, "b,A,c", 3, 0},
      {"offset and limit", R"({"sort_by":"name","offset":1,"limit":1})", 0, "b", 1, 1},
      {"offset at the end", R"({"offset":3})", 0, "", 0, 3},
      {"offset past the end", R"({"offset":99,"limit":2})", 0, "", 0, 99},
      {"limit -1", R"({"sort_by":"name","offset":2,"limit":-1})", 0, "c", 1, 2},
      {"limit past the end", R"({"limit":5})", 0, "b,A,c", 3, 0},
      {"limit 0", R"({"sort_by":"name","offset":2,"limit":0})", 0, nullptr, 3, 0},
      {"offset as text", R"({"offset":"1"})", 0, "b,A,c", 3, 0},
      {"offset real", R"({"offset":1.5})", 0, "b,A,c", 3, 0},
      {"offset bool", R"({"offset":true})", 0, "b,A,c", 3, 0},
      {"limit as text", R"({"limit":"1"})", 0, "b,A,c", 3, 0},
      {"offset -1", R"({"offset":-1})", 402, nullptr, 0, 0},
      {"limit -2", R"({"limit":-2})", 402, nullptr, 0, 0},
      {"offset -1 with limit 0", R"({"offset":-1,"limit":0})", 402, nullptr, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Start(WithHosts({{"b", "10.0.0.1"}, {"A", "10.0.0.3"}, {"c", "10.0.0.2"}}));
    Call(c.params);
    if (c.code != 0) {
      ExpectError(c.code);
      // Refused parameters are answered with 402 without a log line, unlike the platform failures.
      EXPECT_THAT(fake::Log(), IsEmpty());
      // L1 and H1 show up in the trace although the parameters are bad, so the refusal comes after
      // the handles were allocated and has to free them like any other exit.
      EXPECT_THAT(fake::CallsTo("QLIBCSzListFree"), ElementsAre("QLIBCSzListFree(L1)"));
      EXPECT_THAT(fake::CallsTo("QLIBCSzHashFree"), ElementsAre("QLIBCSzHashFree(H1)"));
    } else if (c.names == nullptr) {
      // Page cannot serve here, since it insists on all three members and an answer to limit 0 has
      // "total" alone.
      EXPECT_EQ(response_->outcome(), Outcome::kSuccess);
      EXPECT_THAT(response_->data().getMemberNames(), ElementsAre("total"));
      EXPECT_EQ(response_->data()["total"].asUInt(), c.total);
    } else {
      const Json::Value& data = Page();
      EXPECT_EQ(ServerNames(data), c.names);
      EXPECT_EQ(data["total"].asUInt(), c.total);
      EXPECT_EQ(data["offset"].asInt(), c.offset);
    }
  }
}

// Every order of none to three hosts, with every sort key, direction, offset
// and limit that matters for them, checked against a model of the answer:
// the records of the hosts in key-list order, stably sorted by the key's
// text without regard to case, sliced.
TEST_F(ListServerTest, EveryOrderOfUpToThreeHostsGivesTheSliceOfASortedCopy) {
  // By name a, then b and B equal; by ip 10.0.0.10, 10.0.0.2, 10.0.0.3.
  const std::vector<fake::Host> pool = {
      {"b(1)", "10.0.0.2"}, {"B", "10.0.0.10"}, {"a (x)", "10.0.0.3"}};
  // The list starts with one empty order, so the table without hosts is tested as well.
  std::vector<std::vector<fake::Host>> orders = {{}};
  for (size_t k = 1; k <= pool.size(); ++k) {
    for (size_t skip = 0; skip < pool.size(); ++skip) {
      // With all three hosts there is none to leave out. Without the break their six orders would
      // be added three times and the count below would be 28 instead of 16.
      if (k == pool.size() && skip > 0) break;
      std::vector<size_t> order;
      for (size_t i = 0; i < pool.size(); ++i) {
        // k = 1: the host `skip`; k = 2: all but `skip`; k = 3: all.
        if ((k == 1 && i == skip) || (k == 2 && i != skip) || k == 3) order.push_back(i);
      }
      // The indexes were added in increasing order, which is the first permutation, so the loop
      // reaches them all: one for a single host, two for a pair, six for three. Starting from
      // another order would miss some.
      do {
        std::vector<fake::Host> hosts;
        for (size_t i : order) hosts.push_back(pool[i]);
        orders.push_back(hosts);
      } while (std::next_permutation(order.begin(), order.end()));
    }
  }
  ASSERT_EQ(orders.size(), 16u);  // 1 + 3 + 6 + 6

  const std::optional<std::string> kAbsent;
  // No record has a member "nobody". It and the absent key make all records compare equal, so the
  // stable sort leaves them in key-list order.
  const std::optional<std::string> sort_bys[] = {kAbsent, "name", "ip", "nobody"};
  const std::optional<std::string> directions[] = {kAbsent, "asc", "desc"};
  // With at most three hosts, -1 is refused, 0 to 2 can fall inside the list, 3 is at its end or
  // past it, and 4 is past it.
  const std::optional<int> offsets[] = {std::nullopt, -1, 0, 1, 2, 3, 4};
  const std::optional<int> limits[] = {std::nullopt, -2, -1, 0, 1, 2, 3, 4};

  // The loops make 16 * 4 * 3 * 7 * 8 = 10752 calls, each with a fresh fake and response.
  for (const std::vector<fake::Host>& hosts : orders) {
    Json::Value records(Json::arrayValue);
    std::string keys;
    for (const fake::Host& host : hosts) {
      Json::Value record(Json::objectValue);
      // A key without a bracket, such as "B", makes find return npos, and substr then takes the
      // whole key. "a (x)" becomes "a " with its blank.
      record["name"] = host.key->substr(0, host.key->find('('));
      record["ip"] = *host.ip;
      records.append(record);
      keys += " " + *host.key;
    }
    SCOPED_TRACE("keys" + keys);
    for (const auto& sort_by : sort_bys) {
      for (const auto& direction : directions) {
        // The model's order: stable, by text without regard to case.
        std::vector<Json::Value> sorted(records.begin(), records.end());
        // An empty optional does not equal "desc", so a missing direction counts as increasing.
        const bool decreasing = direction == "desc";
        const std::string key = sort_by.value_or("");
        std::stable_sort(
            sorted.begin(), sorted.end(), [&](const Json::Value& a, const Json::Value& b) {
              const int order = strcasecmp(a[key].asString().c_str(), b[key].asString().c_str());
              // Decreasing order flips the comparison instead of reversing the sorted result, so
              // equal keys keep their key-list order in both directions: "b(1)" listed before "B"
              // stays before it.
              return decreasing ? order > 0 : order < 0;
            });
        for (const auto& offset : offsets) {
          for (const auto& limit : limits) {
            Json::Value params(Json::objectValue);
            if (sort_by) params["sort_by"] = *sort_by;
            if (direction) params["sort_direction"] = *direction;
            if (offset) params["offset"] = *offset;
            if (limit) params["limit"] = *limit;
            const std::string text = params.toStyledString();
            SCOPED_TRACE(text);
            Start(WithHosts(hosts));
            Call(text);
            ASSERT_THAT(fake::LiveHandles(), IsEmpty());
            // The model's defaults for absent parameters: start at 0 and, with -1, no limit.
            const int at = offset.value_or(0);
            const int most = limit.value_or(-1);
            if (at < 0 || most < -1) {
              ExpectError(402);
            } else if (most == 0) {
              ASSERT_EQ(response_->outcome(), Outcome::kSuccess);
              Json::Value want(Json::objectValue);
              // The cast matters because JsonCpp treats an int and an unsigned int of the same
              // number as different values.
              want["total"] = Json::Value(static_cast<unsigned int>(hosts.size()));
              ASSERT_EQ(response_->data(), want);
            } else {
              Json::Value want(Json::objectValue);
              want["servers"] = Json::Value(Json::arrayValue);
              // An offset at or past the end leaves the loop without a turn and the page empty.
              // Offset 1 with limit 1 over three records takes index 1 alone, and the total set
              // below is then 1.
              for (size_t i = static_cast<size_t>(at);
                   i < sorted.size() && (most == -1 || i < static_cast<size_t>(at + most)); ++i) {
                want["servers"].append(sorted[i]);
              }
              want["total"] = Json::Value(want["servers"].size());
              want["offset"] = Json::Value(at);
              ASSERT_EQ(Page(), want);
              // Both numbers would print the same digits whether signed or not, so their stored
              // types are checked separately.
              ASSERT_EQ(response_->data()["total"].type(), Json::uintValue);
              ASSERT_EQ(response_->data()["offset"].type(), Json::intValue);
            }
            // Failures inside ExpectError and Page do not leave this function. Stopping here
            // reports the first bad combination instead of thousands that fail for the same
            // reason.
            if (HasFailure()) return;
          }
        }
      }
    }
  }
}

// Random host lists against the exported sorter over the records of all
// hosts: the handler builds only the page's records, by selection for a short
// page and by ordering all for a long one, and must answer byte for byte what
// the sorter cuts. The lists hold equal names, case variants, names cut to
// empty, keys that differ only after "(", equal and empty ips, items without
// text and keys without a value; the pages lie around the edges of the list
// and around the length where selection gives way to ordering all.
TEST_F(ListServerTest, RandomListsGiveTheExportedSortersPage) {
  // The fixed seed repeats the same lists from run to run, so a failure can be reproduced.
  std::mt19937 rng(2026);
  const char* const names[] = {"alpha", "Alpha", "ALPHA", "beta",  "Beta",
                               "b",     "",      "zeta",  "gamma "};
  // The empty suffix is listed twice to make bare names more frequent, at two in eight.
  const char* const suffixes[] = {"", "", "(1)", "(2)", "(vm)", " (lab)", "(", "()"};
  const char* const ips[] = {"10.0.0.1", "10.0.0.2", "10.0.0.10", "192.168.0.1", "", "10.0.0.1"};
  const auto random_hosts = [&](size_t n) {
    std::vector<fake::Host> hosts;
    std::set<std::string> keys;
    // Items without text count towards n, so a list of n hosts can give fewer than n records.
    while (hosts.size() < n) {
      if (rng() % 25 == 0) {
        hosts.push_back({std::nullopt, "9.9.9.9"});  // an item without text
        continue;
      }
      std::string key =
          std::string(names[rng() % std::size(names)]) + suffixes[rng() % std::size(suffixes)];
      // Each key once in the hash: a taken one gets a part after "(" of its own.
      while (!keys.insert(key).second) key += "(" + std::to_string(rng() % 1000) + ")";
      std::optional<std::string> ip = ips[rng() % std::size(ips)];
      if (rng() % 30 == 0) ip.reset();  // a key without a value
      hosts.push_back({key, ip});
    }
    return hosts;
  };
  struct Page {
    int offset;
    int limit;
  };
  // Here n is the number of records, not of hosts, because offsets and limits apply after the
  // items without text are dropped.
  const auto pages_for = [](int n) {
    // These pages are tried for any list length, the empty one included. The last two have a
    // negative offset and a limit below -1, for the refused parameters.
    std::vector<Page> pages = {{0, -1}, {0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, -1}, {-1, 1}, {0, -2}};
    for (int at : {n - 1, n, n + 1}) {
      for (int most : {-1, 1, 2}) {
        if (at >= 0) pages.push_back({at, most});
      }
    }
    // Around offset + limit = n / 8, where selection gives way to ordering.
    for (int end : {n / 8 - 1, n / 8, n / 8 + 1}) {
      // With n = 40 the ends are 4, 5 and 6, and an end of 5 gives offset 2 with limit 3. From 2
      // upwards both halves are at least 1, so this page starts inside the list and the next one
      // reaches the same end from 0.
      if (end >= 2) pages.push_back({end / 2, end - end / 2});
      if (end >= 1) pages.push_back({0, end});
    }
    return pages;
  };
  static const struct {
    size_t hosts;
    int lists;
    std::vector<std::optional<std::string>> sort_bys;
  } kCases[] = {
      {0, 1, {std::nullopt, "name", "ip"}},
      {1, 2, {std::nullopt, "", "name", "ip", "Name", "nobody"}},
      {2, 3, {std::nullopt, "", "name", "ip", "Name", "nobody"}},
      {3, 3, {std::nullopt, "", "name", "ip", "Name", "nobody"}},
      {9, 3, {std::nullopt, "", "name", "ip", "Name", "nobody"}},
      {40, 2, {std::nullopt, "", "name", "ip", "nobody"}},
      {200, 1, {std::nullopt, "name", "ip"}},
  };
  for (const auto& c : kCases) {
    for (int list = 0; list < c.lists; ++list) {
      const std::vector<fake::Host> hosts = random_hosts(c.hosts);
      std::vector<Json::Value> records;
      std::string keys;
      for (const fake::Host& host : hosts) {
        keys += " " + host.key.value_or("(null)");
        // The expected answer leaves out an item without text just as the handler does, so the
        // sorter gets no record for it.
        if (!host.key) continue;
        Json::Value record(Json::objectValue);
        record["name"] = host.key->substr(0, host.key->find('('));
        record["ip"] = host.ip.value_or("");
        records.push_back(record);
      }
      SCOPED_TRACE("keys" + keys);
      for (const auto& sort_by : c.sort_bys) {
        for (bool decreasing : {false, true}) {
          for (const Page& page : pages_for(static_cast<int>(records.size()))) {
            Json::Value params(Json::objectValue);
            if (sort_by) params["sort_by"] = *sort_by;
            // The increasing case sends no direction at all, which relies on the handler's
            // default.
            if (decreasing) params["sort_direction"] = "desc";
            params["offset"] = page.offset;
            params["limit"] = page.limit;
            const std::string text = params.toStyledString();
            SCOPED_TRACE(text);

            QARO_KBX::JsonCompare compare;
            // An absent key and an empty one are the same to the sorter, and the handler has to
            // treat them alike.
            compare.SetSortBy(sort_by.value_or(""));
            compare.SetSortDecreasing(decreasing);
            Json::Value want;
            const int code = QARO_KBX::JsonSorter(compare).SortAndFilterJsonByKey(
                want, "servers", records, page.offset, page.limit);

            Start(WithHosts(hosts));
            Call(text);
            // The sorter's -1 for a refused page corresponds to the handler's 402; for other codes
            // the sorter's output is the expected answer.
            if (code == -1) {
              ExpectError(402);
            } else {
              ASSERT_EQ(response_->outcome(), Outcome::kSuccess);
              // The texts compare what a client would read. The values compared next also tell a
              // signed number from an unsigned one, which the text does not show.
              ASSERT_EQ(kbx_test::Text(response_->data()), kbx_test::Text(want));
              ASSERT_EQ(response_->data(), want);
            }
            ASSERT_THAT(fake::LiveHandles(), IsEmpty());
          }
        }
      }
    }
  }
}

// An exception raised inside the call passes out after both handles, the
// ones held at that moment, are freed; no outcome is set.
TEST_F(ListServerTest, ExceptionsPassOutAfterTheHandlesAreFreed) {
  // The trace ends with the throwing call and the two frees. Where that call exchanged a handle
  // before throwing, as in "H1->H2", the free must name the new one, so the clean-up has to go by
  // the handle's value at that moment and not by the one from the allocation.
  static const struct {
    const char* name;
    const char* thrower;
    bool hash_replaced;
    bool list_replaced;
    std::vector<std::string> last_calls;
  } kCases[] = {
      {"value lookup",
       "QLIBCSzHashGetValue",
       false,
       false,
       {"QLIBCSzHashGetValue(H1,a)", "QLIBCSzListFree(L1)", "QLIBCSzHashFree(H1)"}},
      {"item read",
       "QLIBCSzListGet",
       false,
       true,
       {"QLIBCSzListGet(L2,0)", "QLIBCSzListFree(L2)", "QLIBCSzHashFree(H1)"}},
      {"hash load after replacing the hash",
       "QAROFHOSTGet2Hash",
       true,
       false,
       {"QAROFHOSTGet2Hash(H1->H2)=0", "QLIBCSzListFree(L1)", "QLIBCSzHashFree(H2)"}},
      {"key listing after replacing the list",
       "QLIBCSzHashEnumKey",
       true,
       true,
       {"QLIBCSzHashEnumKey(H2,L1->L2)=0", "QLIBCSzListFree(L2)", "QLIBCSzHashFree(H2)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake::Script script = WithHosts({{"a", "1.1.1.1"}, {"b", "2.2.2.2"}});
    script.throw_in = c.thrower;
    script.get2hash_replaces = c.hash_replaced;
    script.enum_key_replaces = c.list_replaced;
    // The exception leaves the outcome unset, so the hook that demands an outcome before a free
    // would fail on both frees.
    Start(script, /*outcome_before_free=*/false);
    EXPECT_THROW(Call(), std::runtime_error);
    EXPECT_EQ(response_->outcome(), Outcome::kNone);
    const std::vector<std::string>& calls = fake::Calls();
    // Guards the subtraction below, which would step before the start of a shorter trace.
    ASSERT_GE(calls.size(), c.last_calls.size());
    EXPECT_THAT(std::vector<std::string>(
                    calls.end() - static_cast<std::ptrdiff_t>(c.last_calls.size()), calls.end()),
                ElementsAreArray(c.last_calls));
    // The handler lets the exception through without logging it.
    EXPECT_THAT(fake::Log(), IsEmpty());
    EXPECT_THAT(fake::LiveHandles(), IsEmpty());
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }
}

}  // namespace
