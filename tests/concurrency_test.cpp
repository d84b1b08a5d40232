// Many threads calling the module at once over shared read-only inputs, as a
// host that runs several requests in parallel does. Every thread's answers
// must equal the single-threaded reference; under the tsan preset the same
// runs prove that the calls share no written state.
#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "client_api/list_server.h"
#include "devhost/webapi/dev_webapi.h"
#include "toolkit/attr_writer.h"
#include "toolkit/json_compare.h"
#include "toolkit/json_sorter.h"
#include "toolkit/params.h"

namespace QARO_KBX {
namespace {

constexpr size_t kThreads = 8;

// Runs body(thread_index) on kThreads threads that start together, so that
// their calls overlap as much as the machine allows, and joins them all.
void RunConcurrently(const std::function<void(size_t)>& body) {
  std::atomic<size_t> waiting{kThreads};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      body(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// What all six readers make of one value, each output loaded with a sentinel.
struct Readings {
  int string_rc, int_rc, bool_rc, double_rc, list_rc, vector_rc;
  std::string s = "sentinel";
  int i = -7;
  bool b = true;
  double d = -0.5;
  std::list<std::string> l = {"kept"};
  std::vector<std::string> v = {"kept", "too"};

  bool operator==(const Readings& o) const {
    return string_rc == o.string_rc && int_rc == o.int_rc && bool_rc == o.bool_rc &&
           double_rc == o.double_rc && list_rc == o.list_rc && vector_rc == o.vector_rc &&
           s == o.s && i == o.i && b == o.b && d == o.d && l == o.l && v == o.v;
  }
};

Readings ReadAll(const Json::Value& value) {
  Readings r{};
  r.string_rc = GetParam(r.s, value);
  r.int_rc = GetParam(r.i, value);
  r.bool_rc = GetParam(r.b, value);
  r.double_rc = GetParam(r.d, value);
  r.list_rc = GetParam(r.l, value);
  r.vector_rc = GetParam(r.v, value);
  return r;
}

// Orders records by their number under "n", whatever the comparator's key:
// the sorter must reach it through the virtual Compare.
class ByNumber : public JsonCompare {
 public:
  bool Compare(const Json::Value& a, const Json::Value& b) const override {
    return a["n"].asInt() < b["n"].asInt();
  }
};

// One page request; the list is the fixture's.
struct Page {
  int offset, limit;
};

const Page kPages[] = {{0, -1}, {0, 10}, {17, 25}, {190, 50}, {250, -1}, {3, 0}, {-1, 5}, {0, -2}};

class ConcurrencyTest : public ::testing::Test {
 protected:
  ConcurrencyTest() {
    // Names unique without regard to case, so that every correct sort gives
    // one and the same order; mixed case so that the text rule is exercised.
    for (int k = 0; k < 200; ++k) {
      Json::Value record(Json::objectValue);
      const int scrambled = (k * 73) % 200;
      record["name"] = std::string(k % 2 ? "Host-" : "host-") + std::to_string(scrambled);
      record["ip"] = "10.0." + std::to_string(k / 100) + "." + std::to_string(k % 100);
      record["n"] = (k * 37) % 211;
      records_.push_back(record);
    }
    by_name_.SetSortBy("name");
    by_name_.SetSortDecreasing(true);
    by_number_.SetSortBy("ip");

    params_ = {Json::Value(),
               Json::Value("desc"),
               Json::Value(""),
               Json::Value(42),
               Json::Value(-2147483647 - 1),
               Json::Value(3000000000u),
               Json::Value(2.5),
               Json::Value(true),
               Json::Value(Json::objectValue),
               Json::Value(Json::arrayValue)};
    Json::Value mixed(Json::arrayValue);
    mixed.append("b");
    mixed.append(1);
    mixed.append(Json::Value());
    mixed.append("a");
    params_.push_back(mixed);
    // The records' members are read as parameters while other threads sort
    // the same records.
    for (const Json::Value& record : records_) {
      params_.push_back(record["name"]);
      params_.push_back(record["n"]);
    }
  }

  // Returns the result object and return code of one sort of the shared list.
  static std::pair<Json::Value, int> Sorted(const JsonSorter& sorter,
                                            const std::vector<Json::Value>& list,
                                            const Page& page) {
    Json::Value result;
    const int rc = sorter.SortAndFilterJsonByKey(result, "servers", list, page.offset, page.limit);
    return {result, rc};
  }

  std::vector<Json::Value> records_;
  std::vector<Json::Value> params_;
  JsonCompare by_name_;
  ByNumber by_number_;
};

TEST_F(ConcurrencyTest, ReadersOverSharedValues) {
  const std::vector<Json::Value>& params = params_;
  std::vector<Readings> reference;
  for (const Json::Value& value : params) reference.push_back(ReadAll(value));

  std::vector<int> mismatches(kThreads, 0);
  RunConcurrently([&](size_t t) {
    for (int round = 0; round < 20; ++round) {
      for (size_t k = 0; k < params.size(); ++k) {
        if (!(ReadAll(params[k]) == reference[k])) ++mismatches[t];
      }
    }
  });
  for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

TEST_F(ConcurrencyTest, SortersShareComparatorAndList) {
  const std::vector<Json::Value>& list = records_;
  const std::vector<Json::Value> before = records_;
  const JsonSorter by_name(by_name_);
  const JsonSorter by_number(by_number_);

  struct Expected {
    const JsonSorter* sorter;
    Page page;
    std::pair<Json::Value, int> result;
  };
  std::vector<Expected> reference;
  for (const JsonSorter* sorter : {&by_name, &by_number}) {
    for (const Page& page : kPages)
      reference.push_back({sorter, page, Sorted(*sorter, list, page)});
  }
  ASSERT_EQ(reference[0].result.first["servers"].size(), list.size());
  ASSERT_NE(reference[0].result.first["servers"],
            reference[std::size(kPages)].result.first["servers"]);

  std::vector<int> mismatches(kThreads, 0);
  RunConcurrently([&](size_t t) {
    for (int round = 0; round < 3; ++round) {
      // Each thread starts at another request, so that different pages and
      // both comparators are in use at the same moment.
      for (size_t k = 0; k < reference.size(); ++k) {
        const Expected& want = reference[(k + t) % reference.size()];
        if (Sorted(*want.sorter, list, want.page) != want.result) {
          ++mismatches[t];
        }
        Json::Value page;
        if (want.sorter->FilterJson(page, list, want.page.offset, want.page.limit) == 0 &&
            page.size() > list.size()) {
          ++mismatches[t];
        }
      }
    }
  });
  for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
  EXPECT_EQ(records_, before);
}

// The readers, the comparator and the sorter all at once, each thread taking
// its turn at every kind of call over the same records.
TEST_F(ConcurrencyTest, MixedToolkitCalls) {
  const std::vector<Json::Value>& list = records_;
  const JsonSorter by_name(by_name_);
  const Page page{5, 40};
  const std::pair<Json::Value, int> want_sorted = Sorted(by_name, list, page);
  std::vector<Readings> want_readings;
  for (const Json::Value& value : params_) want_readings.push_back(ReadAll(value));
  std::vector<bool> want_before;
  for (size_t k = 1; k < list.size(); ++k)
    want_before.push_back(by_name_.Compare(list[k - 1], list[k]));

  std::vector<int> mismatches(kThreads, 0);
  RunConcurrently([&](size_t t) {
    int& bad = mismatches[t];
    for (size_t round = 0; round < 4; ++round) {
      switch ((round + t) % 3) {
        case 0:
          if (Sorted(by_name, list, page) != want_sorted) ++bad;
          break;
        case 1:
          for (size_t k = 0; k < params_.size(); ++k) {
            if (!(ReadAll(params_[k]) == want_readings[k])) ++bad;
          }
          break;
        default:
          for (size_t k = 1; k < list.size(); ++k) {
            if (by_name_.Compare(list[k - 1], list[k]) != want_before[k - 1]) ++bad;
          }
          break;
      }
    }
  });
  for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

// The list handler through the stand-in platform: every thread answers the
// same requests over the one shared hosts file, each call with its own
// request and response.
TEST(ConcurrentCallsTest, ListServerAnswersEveryThreadAlike) {
  ASSERT_EQ(setenv("QARO_FHOST_FILE", KBX_SAMPLE_HOSTS, 1), 0);
  std::vector<Json::Value> params(4, Json::Value(Json::objectValue));
  params[1]["sort_by"] = "name";
  params[1]["sort_direction"] = "desc";
  params[2]["sort_by"] = "ip";
  params[2]["offset"] = 2;
  params[2]["limit"] = 3;
  params[3]["limit"] = -2;

  auto answer = [](const Json::Value& p) {
    devhost::Request request(p);
    devhost::Response response;
    ListServerV1(&request, &response);
    return response.refused() == 0 ? response.ToWire() : Json::Value("refused");
  };
  std::vector<Json::Value> want;
  for (const Json::Value& p : params) want.push_back(answer(p));
  ASSERT_TRUE(want[1]["success"].asBool());
  ASSERT_EQ(want[3]["error"]["code"].asInt(), 402);

  std::vector<int> mismatches(kThreads, 0);
  RunConcurrently([&](size_t t) {
    for (size_t round = 0; round < 16; ++round) {
      const size_t k = (round + t) % params.size();
      if (answer(params[k]) != want[k]) ++mismatches[t];
    }
  });
  for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

// One writer shared by every thread, each writing into records of its own.
TEST(ConcurrentCallsTest, OneAttrWriterServesEveryThread) {
  Json::Value names(Json::arrayValue);
  names.append("size");
  names.append("owner");
  const AttrWriter writer(names);

  auto fill = [&writer](size_t n) {
    Json::Value record(Json::objectValue);
    writer.Write(record, "name", Json::Value(static_cast<Json::UInt64>(n)));
    writer.WriteAddition(record, "size", Json::Value(static_cast<Json::UInt64>(n * 10)));
    writer.WriteAddition(record, "owner", "admin");
    writer.WriteAddition(record, "mtime", 0);
    return record;
  };
  std::vector<Json::Value> want;
  for (size_t n = 0; n < 64; ++n) want.push_back(fill(n));
  ASSERT_FALSE(want[3]["additional"].isMember("mtime"));

  std::vector<int> mismatches(kThreads, 0);
  RunConcurrently([&](size_t t) {
    for (size_t n = 0; n < want.size(); ++n) {
      if (fill((n + t) % want.size()) != want[(n + t) % want.size()]) ++mismatches[t];
      if (!writer.HasAddition("size") || writer.HasAddition("Size")) ++mismatches[t];
    }
  });
  for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

}  // namespace
}  // namespace QARO_KBX
