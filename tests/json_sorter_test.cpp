// The sorter and pager: a table of pages checked against slicing a stably
// sorted copy, refusals, exceptions (allocation failures among them), ties, and derived comparators
// that answer inconsistently (these are the cases to run under AddressSanitizer).
#include "toolkit/json_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "devhost/webapi/dev_webapi.h"
#include "tests/parse_json.h"
#include "toolkit/sort_steps.h"

namespace QARO_KBX {
namespace {

// Allocation failure on demand: after FailNewAt(n), the n-th operator new
// (counting from 1) throws std::bad_alloc; FailNewAt(0) stops it. Every form
// of new and delete is replaced, on malloc and free, so that blocks of one
// kind are never freed by another. JsonCpp's texts come from malloc and do
// not count.
long new_countdown = 0;

void FailNewAt(long n) { new_countdown = n; }

void* NewBlock(std::size_t size, std::size_t align) {
  if (new_countdown > 0 && --new_countdown == 0) throw std::bad_alloc();
  void* block = nullptr;
  if (align <= alignof(std::max_align_t)) {
    block = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&block, align, size == 0 ? 1 : size) != 0) {
    block = nullptr;
  }
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* NewBlockOrNull(std::size_t size, std::size_t align) noexcept {
  try {
    return NewBlock(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

constexpr std::size_t kNewAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

}  // namespace
}  // namespace QARO_KBX

using QARO_KBX::kNewAlign;
using QARO_KBX::NewBlock;
using QARO_KBX::NewBlockOrNull;

void* operator new(std::size_t size) { return NewBlock(size, kNewAlign); }
void* operator new[](std::size_t size) { return NewBlock(size, kNewAlign); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return NewBlockOrNull(size, kNewAlign);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return NewBlockOrNull(size, kNewAlign);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return NewBlock(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return NewBlock(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return NewBlockOrNull(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return NewBlockOrNull(size, static_cast<std::size_t>(align));
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}

namespace QARO_KBX {
namespace {

Json::Value Record(int id, const char* name) {
  Json::Value record(Json::objectValue);
  record["id"] = id;
  if (name != nullptr) record["name"] = name;
  record["ip"] = "10.0.0." + std::to_string(id);
  return record;
}

// Ties in another case, a missing member and the empty text.
std::vector<Json::Value> SmallList() {
  const char* names[] = {"beta", "Alpha", "gamma", nullptr, "alpha", "BETA", "", "delta"};
  std::vector<Json::Value> list;
  for (const char* name : names) list.push_back(Record(static_cast<int>(list.size()), name));
  return list;
}

// The page as the sorter must give it: the list stably sorted by the
// comparator (unsorted for an empty key), sliced at offset and limit.
std::vector<Json::Value> ModelPage(std::vector<Json::Value> list, const JsonCompare& compare,
                                   int offset, int limit) {
  if (!compare.GetSortBy().empty()) {
    std::stable_sort(list.begin(), list.end(), [&](const Json::Value& a, const Json::Value& b) {
      return compare.Compare(a, b);
    });
  }
  const size_t begin = std::min(list.size(), static_cast<size_t>(offset));
  size_t end = list.size();
  if (limit != -1) end = std::min(end, begin + static_cast<size_t>(limit));
  return std::vector<Json::Value>(list.begin() + static_cast<ptrdiff_t>(begin),
                                  list.begin() + static_cast<ptrdiff_t>(end));
}

Json::Value ArrayOf(const std::vector<Json::Value>& records) {
  Json::Value array(Json::arrayValue);
  for (const Json::Value& record : records) array.append(record);
  return array;
}

Json::Value ModelResult(Json::Value result, const std::vector<Json::Value>& page, int offset) {
  result["servers"] = ArrayOf(page);
  result["total"] = Json::Value(static_cast<unsigned int>(page.size()));
  result["offset"] = Json::Value(offset);
  return result;
}

Json::Value Prefilled() {
  Json::Value result(Json::objectValue);
  result["keep"] = "me";
  result["servers"] = "replaced";
  return result;
}

struct PageCase {
  const char* name;
  int offset;
  int limit;
};

const PageCase kPageCases[] = {
    {"whole list", 0, -1},
    {"first record", 0, 1},
    {"middle", 1, 2},
    {"rest from an offset", 3, -1},
    {"limit past the end", 4, 10},
    {"last record", 7, 1},
    {"offset at the end", 8, 1},
    {"offset past the end", 99, -1},
    {"largest limit", 1, INT_MAX},
    {"largest offset and limit", INT_MAX, INT_MAX},
};

TEST(JsonSorterTest, PagesAgreeWithSlicingASortedCopy) {
  const std::vector<Json::Value> list = SmallList();
  for (const PageCase& c : kPageCases) {
    SCOPED_TRACE(c.name);
    for (const char* sort_by : {"name", "", "id", "nobody"}) {
      for (bool decreasing : {false, true}) {
        SCOPED_TRACE(std::string("by '") + sort_by + (decreasing ? "' decreasing" : "'"));
        JsonCompare compare;
        JsonSorter sorter(compare);
        compare.SetSortBy(sort_by);
        compare.SetSortDecreasing(decreasing);
        const std::vector<Json::Value> page = ModelPage(list, compare, c.offset, c.limit);

        Json::Value result;
        ASSERT_EQ(sorter.SortAndFilterJsonByKey(result, "servers", list, c.offset, c.limit), 0);
        EXPECT_EQ(result, ModelResult(Json::Value(), page, c.offset));
        EXPECT_EQ(result["total"].type(), Json::uintValue);
        EXPECT_EQ(result["offset"].type(), Json::intValue);

        Json::Value kept = Prefilled();
        ASSERT_EQ(sorter.SortAndFilterJsonByKey(kept, "servers", list, c.offset, c.limit), 0);
        EXPECT_EQ(kept, ModelResult(Prefilled(), page, c.offset));
        EXPECT_EQ(list, SmallList());
      }
    }
    // FilterJson alone cuts the same page from the list as it is.
    JsonCompare unsorted;
    Json::Value out = "old";
    ASSERT_EQ(JsonSorter(unsorted).FilterJson(out, list, c.offset, c.limit), 0);
    EXPECT_EQ(out, ArrayOf(ModelPage(list, unsorted, c.offset, c.limit)));
  }
}

// Counts the pairs it is asked about and answers as the toolkit's own rule.
class CountingCompare : public JsonCompare {
 public:
  bool Compare(const Json::Value& a, const Json::Value& b) const override {
    ++calls;
    return JsonCompare::Compare(a, b);
  }
  mutable size_t calls = 0;
};

TEST(JsonSorterTest, RefusalsWriteNothing) {
  static const struct {
    const char* name;
    int offset;
    int limit;
  } kRefusals[] = {
      {"negative offset", -1, -1},    {"limit below -1", 0, -2}, {"smallest offset", INT_MIN, 0},
      {"smallest limit", 0, INT_MIN}, {"both", -1, -2},
  };
  const std::vector<Json::Value> list = SmallList();
  CountingCompare compare;
  compare.SetSortBy("name");
  JsonSorter sorter(compare);
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    Json::Value null_result;
    EXPECT_EQ(sorter.SortAndFilterJsonByKey(null_result, "servers", list, c.offset, c.limit), -1);
    EXPECT_TRUE(null_result.isNull());
    Json::Value kept = Prefilled();
    EXPECT_EQ(sorter.SortAndFilterJsonByKey(kept, "servers", list, c.offset, c.limit), -1);
    EXPECT_EQ(kept, Prefilled());
    Json::Value out = "old";
    EXPECT_EQ(sorter.FilterJson(out, list, c.offset, c.limit), -1);
    EXPECT_EQ(out, Json::Value("old"));
  }
  EXPECT_EQ(compare.calls, 0u);
}

TEST(JsonSorterTest, LimitZeroGivesTheWholeLengthUnsorted) {
  const std::vector<Json::Value> list = SmallList();
  CountingCompare compare;
  compare.SetSortBy("name");
  JsonSorter sorter(compare);
  for (int offset : {0, 3, 8, 99, INT_MAX}) {
    SCOPED_TRACE(offset);
    Json::Value result;
    ASSERT_EQ(sorter.SortAndFilterJsonByKey(result, "servers", list, offset, 0), 0);
    Json::Value want(Json::objectValue);
    want["total"] = Json::Value(8u);
    EXPECT_EQ(result, want);

    Json::Value kept = Prefilled();
    ASSERT_EQ(sorter.SortAndFilterJsonByKey(kept, "servers", list, offset, 0), 0);
    want = Prefilled();
    want["total"] = Json::Value(8u);
    EXPECT_EQ(kept, want);

    Json::Value out = "old";
    ASSERT_EQ(sorter.FilterJson(out, list, offset, 0), 0);
    EXPECT_EQ(out, Json::Value(Json::arrayValue));
  }
  EXPECT_EQ(compare.calls, 0u);
}

TEST(JsonSorterTest, EmptyListAndEmptyKey) {
  CountingCompare compare;
  JsonSorter sorter(compare);
  compare.SetSortBy("name");
  Json::Value result;
  ASSERT_EQ(sorter.SortAndFilterJsonByKey(result, "servers", {}, 0, -1), 0);
  EXPECT_EQ(result, ModelResult(Json::Value(), {}, 0));

  // With an empty key not even a derived comparator is asked: the caller's
  // order stays.
  compare.SetSortBy("");
  const std::vector<Json::Value> list = SmallList();
  ASSERT_EQ(sorter.SortAndFilterJsonByKey(result, "servers", list, 2, 3), 0);
  EXPECT_EQ(result, ModelResult(Json::Value(), {list[2], list[3], list[4]}, 2));
  EXPECT_EQ(compare.calls, 0u);
}

TEST(JsonSorterTest, ResultMayBeOneOfTheRecords) {
  std::vector<Json::Value> list = SmallList();
  JsonCompare compare;
  compare.SetSortBy("name");
  JsonSorter sorter(compare);
  const std::vector<Json::Value> page = ModelPage(list, compare, 0, -1);
  ASSERT_EQ(sorter.SortAndFilterJsonByKey(list[3], "servers", list, 0, -1), 0);
  EXPECT_EQ(list[3], ModelResult(SmallList()[3], page, 0));

  list = SmallList();
  ASSERT_EQ(sorter.FilterJson(list[0], list, 0, -1), 0);
  EXPECT_EQ(list[0], ArrayOf(SmallList()));
}

// Many records with few distinct values: the pages of one list are the same
// every time and together hold every record once, also where the page is
// picked from the list without sorting all of it.
std::vector<Json::Value> ListWithTies(size_t n, unsigned seed) {
  const char* names[] = {"alpha", "ALPHA", "Beta", "beta", "gamma", "", nullptr};
  std::mt19937 rng(seed);
  std::vector<Json::Value> list;
  for (size_t i = 0; i < n; ++i) {
    Json::Value record = Record(static_cast<int>(i), names[rng() % 7]);
    // Non-text members of several kinds under "port", one kind per list slot.
    switch (rng() % 5) {
      case 0:
        break;
      case 1:
        record["port"] = static_cast<int>(rng() % 4);
        break;
      case 2:
        record["port"] = rng() % 2 == 0;
        break;
      case 3:
        record["port"] = 0.5 * static_cast<int>(rng() % 4);
        break;
      default:
        record["port"] = Json::Value();
        break;
    }
    list.push_back(record);
  }
  return list;
}

TEST(JsonSorterTest, TiesFollowTheCallersOrderOnEveryPage) {
  const std::vector<Json::Value> list = ListWithTies(1000, 7);
  for (const char* sort_by : {"name", "port"}) {
    for (bool decreasing : {false, true}) {
      SCOPED_TRACE(std::string(sort_by) + (decreasing ? " decreasing" : ""));
      JsonCompare compare;
      compare.SetSortBy(sort_by);
      compare.SetSortDecreasing(decreasing);
      JsonSorter sorter(compare);
      const std::vector<Json::Value> sorted = ModelPage(list, compare, 0, -1);
      for (int limit : {1, 7, 50, 124, 125, 126, 400, 999}) {
        SCOPED_TRACE(limit);
        for (int offset = 0; offset < 1000; offset += limit) {
          Json::Value result;
          ASSERT_EQ(sorter.SortAndFilterJsonByKey(result, "servers", list, offset, limit), 0);
          Json::Value want(Json::arrayValue);
          for (int i = offset; i < std::min(1000, offset + limit); ++i) {
            want.append(sorted[static_cast<size_t>(i)]);
          }
          ASSERT_EQ(result["servers"], want) << "offset " << offset;
        }
      }
    }
  }
}

// A derived rule with no ties: the member by JsonCpp's ordering (texts byte
// for byte, case counting), in the stored direction, then "id" increasing.
struct CaseSensitiveThenId : JsonCompare {
  bool Compare(const Json::Value& a, const Json::Value& b) const override {
    const Json::Value& va = a[GetSortBy()];
    const Json::Value& vb = b[GetSortBy()];
    if (va != vb) return GetSortDecreasing() ? vb < va : va < vb;
    return a["id"].asInt() < b["id"].asInt();
  }
};

// Records for the short lists: names with ties in another case, a missing
// one, the empty text and a string without any text; ports of every kind but
// text, with ties.
std::vector<Json::Value> ShortListPool() {
  const char* names[] = {"beta",  "Alpha", nullptr, "alpha", "",      "BETA",
                         "gamma", "delta", "Gamma", "b",     "alpha", "Delta"};
  const Json::Value ports[] = {3, -1, Json::Value(), 2.5, true, 3, false, 0, 10, 2, -1, 2.5};
  std::vector<Json::Value> pool;
  for (int id = 0; id < 12; ++id) {
    Json::Value record = Record(id, names[id]);
    if (id == 7) record["name"] = Json::Value(Json::StaticString(nullptr));
    if (id != 2) record["port"] = ports[id];
    pool.push_back(record);
  }
  return pool;
}

// The lists of `n` records that the short-list check runs over: every order
// of three sets of records while that is cheap, and shuffles of the pool.
std::vector<std::vector<Json::Value>> ShortLists(size_t n) {
  const std::vector<Json::Value> pool = ShortListPool();
  std::vector<std::vector<Json::Value>> lists;
  if (n <= 4) {
    for (size_t first : {size_t{0}, size_t{4}, size_t{8}}) {
      std::vector<size_t> order(n);
      for (size_t i = 0; i < n; ++i) order[i] = first + i;
      do {
        std::vector<Json::Value> list;
        for (size_t i : order) list.push_back(pool[i]);
        lists.push_back(list);
      } while (std::next_permutation(order.begin(), order.end()));
    }
  }
  std::mt19937 rng(static_cast<unsigned>(n));
  for (int shuffle = 0; shuffle < 6; ++shuffle) {
    std::vector<Json::Value> list = pool;
    std::shuffle(list.begin(), list.end(), rng);
    list.resize(n);
    lists.push_back(list);
  }
  return lists;
}

// The sorted copy as the sorter must order it: an empty key keeps the
// caller's order; the toolkit's comparator keeps the caller's order among
// equal records; the derived rule above has no ties.
std::vector<Json::Value> ModelOrder(std::vector<Json::Value> list, const JsonCompare& compare) {
  if (compare.GetSortBy().empty()) return list;
  std::stable_sort(list.begin(), list.end(), [&](const Json::Value& a, const Json::Value& b) {
    return compare.Compare(a, b);
  });
  return list;
}

// Checks every page of `offsets` x `limits` that `compare` gives of `list`
// against slicing the model's sorted copy, and that FilterJson slices the
// list as it is; stops at the first difference.
void CheckPages(const std::vector<Json::Value>& list, const JsonCompare& compare,
                const std::vector<int>& offsets, const std::vector<int>& limits) {
  const std::vector<Json::Value> sorted = ModelOrder(list, compare);
  const std::vector<Json::Value> before = list;
  const JsonSorter sorter(compare);
  for (int offset : offsets) {
    for (int limit : limits) {
      SCOPED_TRACE("offset " + std::to_string(offset) + ", limit " + std::to_string(limit));
      Json::Value result;
      const int code = sorter.SortAndFilterJsonByKey(result, "servers", list, offset, limit);
      Json::Value out = "old";
      const int filter_code = sorter.FilterJson(out, list, offset, limit);
      if (offset < 0 || limit < -1) {
        ASSERT_EQ(code, -1);
        ASSERT_TRUE(result.isNull());
        ASSERT_EQ(filter_code, -1);
        ASSERT_EQ(out, Json::Value("old"));
        continue;
      }
      ASSERT_EQ(code, 0);
      ASSERT_EQ(filter_code, 0);
      ASSERT_EQ(out, ArrayOf(ModelPage(list, JsonCompare(), offset, limit)));
      if (limit == 0) {
        Json::Value want(Json::objectValue);
        want["total"] = Json::Value(static_cast<unsigned int>(list.size()));
        ASSERT_EQ(result, want);
        continue;
      }
      const std::vector<Json::Value> page = ModelPage(sorted, JsonCompare(), offset, limit);
      ASSERT_EQ(result, ModelResult(Json::Value(), page, offset));
      ASSERT_EQ(result["total"].type(), Json::uintValue);
    }
  }
  ASSERT_EQ(list, before);
}

// Runs CheckPages over `list` for each sort key, direction and comparator.
void CheckEveryOrder(const std::vector<Json::Value>& list, const std::vector<int>& offsets,
                     const std::vector<int>& limits) {
  JsonCompare own;
  CaseSensitiveThenId derived;
  for (JsonCompare* compare : {&own, static_cast<JsonCompare*>(&derived)}) {
    for (const char* sort_by : {"name", "port", "nobody", ""}) {
      for (bool decreasing : {false, true}) {
        SCOPED_TRACE(std::string(compare == &own ? "toolkit's" : "derived") + " comparator by '" +
                     sort_by + (decreasing ? "' decreasing" : "' increasing"));
        compare->SetSortBy(sort_by);
        compare->SetSortDecreasing(decreasing);
        CheckPages(list, *compare, offsets, limits);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

std::string Ids(const std::vector<Json::Value>& list) {
  std::string ids;
  for (const Json::Value& record : list) ids += " " + record["id"].asString();
  return ids;
}

// Every list of up to nine records: every offset and limit from -1 to one
// past the end, and the largest int.
TEST(JsonSorterTest, EveryShortListGivesTheSlicesOfASortedCopy) {
  for (size_t n = 0; n <= 9; ++n) {
    std::vector<int> bounds;
    for (int i = -1; i <= static_cast<int>(n) + 1; ++i) bounds.push_back(i);
    bounds.push_back(INT_MAX);
    for (const std::vector<Json::Value>& list : ShortLists(n)) {
      SCOPED_TRACE(std::to_string(n) + " records, ids" + Ids(list));
      CheckEveryOrder(list, bounds, bounds);
      if (HasFatalFailure()) return;
    }
  }
}

// Longer lists, with pages short enough to be picked without sorting the
// whole list and pages that need all of it.
TEST(JsonSorterTest, LongerListsGiveTheSlicesOfASortedCopy) {
  for (int n : {13, 16, 40, 100}) {
    const std::vector<int> offsets = {-1, 0, 1, n / 2, n - 1, n, n + 1, INT_MAX};
    const std::vector<int> limits = {-2,        -1,    0,     1, 2,     n / 8,
                                     n / 8 + 1, n / 2, n - 1, n, n + 1, INT_MAX};
    const std::vector<Json::Value> list = ListWithTies(static_cast<size_t>(n), 11);
    SCOPED_TRACE(std::to_string(n) + " records");
    CheckEveryOrder(list, offsets, limits);
    if (HasFatalFailure()) return;
  }
}

// An exception passes through. Raised while the list is read or sorted, it
// leaves the result as it was; raised while the page is filled, it leaves
// under the key the records appended so far, without "total" and "offset".
// Allocations fail on each of the ways a page is filled: the sorter's own
// order, list order (an empty key), a derived comparator's order, and
// FilterJson, whose `out` is the place then.
TEST(JsonSorterTest, FailuresPassThroughAndLeaveTheResultAsFarAsWritten) {
  struct ThrowingCompare : JsonCompare {
    bool Compare(const Json::Value&, const Json::Value&) const override {
      if (++calls > 20) throw std::runtime_error("enough");
      return false;
    }
    mutable int calls = 0;
  };
  const std::vector<Json::Value> not_records = {Record(0, "a"), Json::Value(5), Record(2, "b")};
  const std::vector<Json::Value> ties = ListWithTies(100, 1);
  const std::vector<Json::Value> small = SmallList();
  enum class Fails { kNotRecords, kComparator, kEachAllocation };
  enum class Fills { kOwnOrder, kListOrder, kDerivedOrder, kFilterJson };
  static const struct {
    const char* name;
    Fails fails;
    Fills fills;  // how the page is filled, for kEachAllocation
    int offset;
    int limit;
  } kCases[] = {
      {"a record that is no object, whole list", Fails::kNotRecords, Fills::kOwnOrder, 0, -1},
      {"a record that is no object, page", Fails::kNotRecords, Fills::kOwnOrder, 0, 1},
      {"the comparator throws", Fails::kComparator, Fills::kDerivedOrder, 0, -1},
      {"each allocation fails in turn, whole list", Fails::kEachAllocation, Fills::kOwnOrder, 0,
       -1},
      {"each allocation fails in turn, page", Fails::kEachAllocation, Fills::kOwnOrder, 2, 4},
      {"each allocation fails in turn, list order", Fails::kEachAllocation, Fills::kListOrder, 2,
       4},
      {"each allocation fails in turn, a derived order", Fails::kEachAllocation,
       Fills::kDerivedOrder, 2, 4},
      {"each allocation fails in turn, FilterJson", Fails::kEachAllocation, Fills::kFilterJson, 2,
       4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json::Value kept = Prefilled();
    switch (c.fails) {
      case Fails::kNotRecords: {
        JsonCompare compare;
        compare.SetSortBy("name");
        EXPECT_THROW(JsonSorter(compare).SortAndFilterJsonByKey(kept, "servers", not_records,
                                                                c.offset, c.limit),
                     Json::LogicError);
        EXPECT_EQ(kept, Prefilled());
        break;
      }
      case Fails::kComparator: {
        ThrowingCompare throwing;
        throwing.SetSortBy("name");
        EXPECT_THROW(
            JsonSorter(throwing).SortAndFilterJsonByKey(kept, "servers", ties, c.offset, c.limit),
            std::runtime_error);
        EXPECT_EQ(kept, Prefilled());
        EXPECT_EQ(ties, ListWithTies(100, 1));
        break;
      }
      case Fails::kEachAllocation: {
        JsonCompare own;
        own.SetSortBy(c.fills == Fills::kOwnOrder ? "name" : "");
        CaseSensitiveThenId derived;
        derived.SetSortBy("name");
        const JsonCompare& compare =
            c.fills == Fills::kDerivedOrder ? static_cast<const JsonCompare&>(derived) : own;
        const std::vector<Json::Value> model = ModelPage(small, compare, c.offset, c.limit);
        const Json::Value page = ArrayOf(model);
        Json::Value filtered = Prefilled();
        filtered["servers"] = page;
        size_t partial = 0;  // failures that left part of the page
        for (long point = 1;; ++point) {
          SCOPED_TRACE("allocation " + std::to_string(point));
          kept = Prefilled();
          Json::Value& out = kept["servers"];
          bool failed = false;
          FailNewAt(point);
          try {
            if (c.fills == Fills::kFilterJson) {
              JsonSorter(compare).FilterJson(out, small, c.offset, c.limit);
            } else {
              JsonSorter(compare).SortAndFilterJsonByKey(kept, "servers", small, c.offset, c.limit);
            }
          } catch (const std::bad_alloc&) {
            failed = true;
          }
          FailNewAt(0);
          EXPECT_EQ(small, SmallList());
          if (!failed) {
            EXPECT_EQ(kept, c.fills == Fills::kFilterJson
                                ? filtered
                                : ModelResult(Prefilled(), model, c.offset));
            break;
          }
          ASSERT_EQ(kept["keep"], "me");
          const Json::Value& servers = kept["servers"];
          if (servers == "replaced") {
            EXPECT_EQ(kept, Prefilled());
            continue;
          }
          // The first records of the page, and nothing of the counters.
          ASSERT_TRUE(servers.isArray());
          ASSERT_LE(servers.size(), page.size());
          for (Json::ArrayIndex i = 0; i < servers.size(); ++i) EXPECT_EQ(servers[i], page[i]);
          EXPECT_FALSE(kept.isMember("offset"));
          if (servers.size() < page.size()) {
            EXPECT_FALSE(kept.isMember("total"));
            ++partial;
          }
        }
        EXPECT_GE(partial, page.size()) << "failures amid the page left none of it";
        break;
      }
    }
  }
}

// Derived comparators that give no consistent order. Each must still get a
// page of distinct records of the list, after O(n log n) questions.
struct RandomCompare : JsonCompare {
  bool Compare(const Json::Value&, const Json::Value&) const override { return (rng() & 1) != 0; }
  mutable std::mt19937 rng{42};
};
struct AlwaysTrue : JsonCompare {
  bool Compare(const Json::Value&, const Json::Value&) const override { return true; }
};
struct LessOrEqual : JsonCompare {
  bool Compare(const Json::Value& a, const Json::Value& b) const override {
    return a["id"].asInt() % 3 <= b["id"].asInt() % 3;
  }
};
struct Flipping : JsonCompare {
  bool Compare(const Json::Value&, const Json::Value&) const override { return flip = !flip; }
  mutable bool flip = false;
};

template <typename Inner>
struct Counted : Inner {
  bool Compare(const Json::Value& a, const Json::Value& b) const override {
    ++calls;
    return Inner::Compare(a, b);
  }
  mutable size_t calls = 0;
};

template <typename Adversary>
void CheckStaysInsideTheList(const char* name) {
  SCOPED_TRACE(name);
  for (size_t n : {0, 1, 2, 3, 5, 12, 13, 14, 25, 100, 1000, 3000}) {
    const std::vector<Json::Value> list = ListWithTies(n, static_cast<unsigned>(n));
    for (const PageCase& c : kPageCases) {
      SCOPED_TRACE(std::to_string(n) + " records, " + c.name);
      Counted<Adversary> compare;
      compare.SetSortBy("name");
      Json::Value result;
      ASSERT_EQ(
          JsonSorter(compare).SortAndFilterJsonByKey(result, "servers", list, c.offset, c.limit),
          0);
      const Json::Value& page = result["servers"];
      ASSERT_EQ(page.size(), ModelPage(list, JsonCompare(), c.offset, c.limit).size());
      std::set<int> ids;
      for (const Json::Value& record : page) {
        const int id = record["id"].asInt();
        ASSERT_GE(id, 0);
        ASSERT_LT(static_cast<size_t>(id), n);
        EXPECT_EQ(record, list[static_cast<size_t>(id)]);
        EXPECT_TRUE(ids.insert(id).second) << "record " << id << " twice";
      }
      const double bound = 3.0 * static_cast<double>(n) * std::log2(static_cast<double>(n) + 1);
      EXPECT_LE(static_cast<double>(compare.calls), bound + 3.0 * static_cast<double>(n));
    }
  }
}

TEST(JsonSorterTest, InconsistentComparatorsStayInsideTheList) {
  CheckStaysInsideTheList<RandomCompare>("random answers");
  CheckStaysInsideTheList<AlwaysTrue>("always true");
  CheckStaysInsideTheList<LessOrEqual>("less or equal");
  CheckStaysInsideTheList<Flipping>("flipping answers");
  // The toolkit's own comparator over texts mixed with numbers.
  CheckStaysInsideTheList<JsonCompare>("texts and numbers");
}

// A derived rule that ignores the sort key: records by their "id" modulo 3.
struct ByIdModThree : JsonCompare {
  bool Compare(const Json::Value& a, const Json::Value& b) const override {
    return a["id"].asInt() % 3 < b["id"].asInt() % 3;
  }
};

TEST(JsonSorterTest, DerivedComparatorDecidesTheOrder) {
  ByIdModThree compare;
  compare.SetSortBy("anything");
  const std::vector<Json::Value> list = ListWithTies(200, 3);
  for (int limit : {-1, 10}) {
    Json::Value result;
    ASSERT_EQ(JsonSorter(compare).SortAndFilterJsonByKey(result, "servers", list, 0, limit), 0);
    const Json::Value& page = result["servers"];
    for (Json::ArrayIndex i = 1; i < page.size(); ++i) {
      EXPECT_FALSE(compare.Compare(page[i], page[i - 1])) << "at " << i;
    }
    EXPECT_EQ(page[0]["id"].asInt() % 3, 0);
  }
  // The sorter as a predicate (what another module hands std::sort) answers
  // the derived rule, not the toolkit's comparison under the key.
  const JsonSorter sorter(compare);
  Json::Value low;
  low["id"] = 3;
  low["anything"] = "z";
  Json::Value high;
  high["id"] = 1;
  high["anything"] = "a";
  EXPECT_TRUE(sorter(low, high));
  EXPECT_FALSE(sorter(high, low));
  EXPECT_FALSE(sorter(low, low));
}

TEST(JsonSorterTest, SortAndMaskJsonDoesNothing) {
  Json::Value result = Prefilled();
  std::vector<Json::Value> list = SmallList();
  devhost::Request request;
  JsonCompare compare;
  compare.SetSortBy("name");
  EXPECT_EQ(SortAndMaskJson(result, "servers", list, request, compare), 0);
  EXPECT_EQ(result, Prefilled());
  EXPECT_EQ(list, SmallList());
  EXPECT_EQ(compare.GetSortBy(), "name");
  EXPECT_FALSE(compare.GetSortDecreasing());
}

// The sorting steps themselves, on plain numbers with a consistent order:
// the head they give is the head of a sorted copy, for every length.
TEST(JsonSortStepsTest, FirstInOrderIsTheHeadOfASortedCopy) {
  std::mt19937 rng(5);
  for (size_t n = 1; n < 300; n += 1 + n / 8) {
    std::vector<int> values(n);
    for (int& v : values) v = static_cast<int>(rng() % 50);
    std::vector<int> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (size_t n_first : {size_t{1}, size_t{2}, n / 8, n / 8 + 1, n / 2, n}) {
      if (n_first == 0 || n_first > n) continue;
      SCOPED_TRACE(std::to_string(n) + " / " + std::to_string(n_first));
      auto at = [&values](size_t i) { return values[i]; };
      auto less = [](int a, int b) { return a < b; };
      const std::vector<int> head = kbx_internal::FirstInOrder<int>(n, n_first, at, less);
      ASSERT_GE(head.size(), n_first);
      EXPECT_TRUE(
          std::equal(head.begin(), head.begin() + static_cast<ptrdiff_t>(n_first), sorted.begin()));
    }
  }
}

}  // namespace
}  // namespace QARO_KBX
