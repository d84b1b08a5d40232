// Sorting a list of server records by "name" and cutting a page from it.
// For each list length N (1k, 10k, 100k, 1M):
//   Ours      JsonSorter::SortAndFilterJsonByKey with the toolkit's JsonCompare
//   Floor     std::sort of the names, already extracted as const char*, with
//             strcasecmp, plus copying the records of the same page
//   Baseline  copy the list, std::sort it with a comparator that calls
//             asString() on every comparison, copy the page
// each for the whole list (limit -1) and for a page (offset 0, limit 50),
// increasing and decreasing.
//
// Counter extra_B_per_record: bytes taken through operator new during one
// call, less what building the same result takes, divided by N: the memory
// a call needs beyond its result. (JsonCpp's string copies use malloc and
// belong to the result; they count on neither side.)
#include <benchmark/benchmark.h>
#include <json/value.h>
#include <strings.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/alloc_counter.h"
#include "toolkit/json_compare.h"
#include "toolkit/json_sorter.h"

namespace {

constexpr int kPageLimit = 50;

// N server records: random mixed-case names of 6 to 15 letters, IP texts.
const std::vector<Json::Value>& Servers(size_t n) {
  static std::vector<std::vector<Json::Value>> cache(4);
  const size_t slot = n == 1000 ? 0 : n == 10000 ? 1 : n == 100000 ? 2 : 3;
  std::vector<Json::Value>& list = cache[slot];
  if (list.size() == n) return list;
  std::mt19937 rng(static_cast<unsigned>(n));
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  list.clear();
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string name(6 + rng() % 10, ' ');
    for (char& c : name) c = kLetters[rng() % 52];
    Json::Value record(Json::objectValue);
    record["name"] = name;
    record["ip"] = std::to_string(10 + rng() % 240) + "." + std::to_string(rng() % 256) + "." +
                   std::to_string(rng() % 256) + "." + std::to_string(1 + rng() % 254);
    list.push_back(record);
  }
  return list;
}

int LimitOf(const benchmark::State& state) { return state.range(1) != 0 ? kPageLimit : -1; }
bool DecreasingOf(const benchmark::State& state) { return state.range(2) != 0; }

void Label(benchmark::State& state) {
  state.SetLabel(std::string(state.range(1) != 0 ? "page" : "whole") +
                 (DecreasingOf(state) ? " desc" : " asc"));
}

// The result holding copies of `page`, built the plain way.
Json::Value ResultOf(const std::vector<const Json::Value*>& page) {
  Json::Value result;
  Json::Value& servers = result["servers"];
  servers = Json::Value(Json::arrayValue);
  for (const Json::Value* record : page) servers.append(*record);
  result["total"] = Json::Value(static_cast<unsigned int>(page.size()));
  result["offset"] = Json::Value(0);
  return result;
}

// The records of the page that the toolkit gives, by address in `list`.
std::vector<const Json::Value*> PageRecords(const std::vector<Json::Value>& list, int limit,
                                            bool decreasing) {
  std::vector<const Json::Value*> by_name(list.size());
  for (size_t i = 0; i < list.size(); ++i) by_name[i] = &list[i];
  std::stable_sort(by_name.begin(), by_name.end(), [&](const Json::Value* a, const Json::Value* b) {
    const int order = strcasecmp((*a)["name"].asCString(), (*b)["name"].asCString());
    return decreasing ? order > 0 : order < 0;
  });
  if (limit != -1) by_name.resize(std::min(by_name.size(), static_cast<size_t>(limit)));
  return by_name;
}

size_t ResultBytes(const std::vector<const Json::Value*>& page) {
  const size_t before = bench::AllocatedBytes();
  {
    Json::Value result = ResultOf(page);
    benchmark::DoNotOptimize(result);
  }
  return bench::AllocatedBytes() - before;
}

void SetExtraBytes(benchmark::State& state, size_t call_bytes, size_t result_bytes) {
  const double extra = static_cast<double>(call_bytes) - static_cast<double>(result_bytes);
  state.counters["extra_B_per_record"] = extra / static_cast<double>(state.range(0));
}

void BM_Ours(benchmark::State& state) {
  const std::vector<Json::Value>& list = Servers(static_cast<size_t>(state.range(0)));
  QARO_KBX::JsonCompare compare;
  compare.SetSortBy("name");
  compare.SetSortDecreasing(DecreasingOf(state));
  QARO_KBX::JsonSorter sorter(compare);
  size_t call_bytes = 0;
  for (auto _ : state) {
    Json::Value result;
    const size_t before = bench::AllocatedBytes();
    sorter.SortAndFilterJsonByKey(result, "servers", list, 0, LimitOf(state));
    call_bytes = bench::AllocatedBytes() - before;
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    result = Json::Value();
    state.ResumeTiming();
  }
  SetExtraBytes(state, call_bytes,
                ResultBytes(PageRecords(list, LimitOf(state), DecreasingOf(state))));
  Label(state);
}

void BM_Floor(benchmark::State& state) {
  const std::vector<Json::Value>& list = Servers(static_cast<size_t>(state.range(0)));
  const bool decreasing = DecreasingOf(state);
  const std::vector<const Json::Value*> page = PageRecords(list, LimitOf(state), decreasing);
  std::vector<const char*> extracted(list.size());
  for (size_t i = 0; i < list.size(); ++i) extracted[i] = list[i]["name"].asCString();
  std::vector<const char*> names;
  for (auto _ : state) {
    state.PauseTiming();
    names = extracted;
    Json::Value result;
    state.ResumeTiming();
    std::sort(names.begin(), names.end(), [decreasing](const char* a, const char* b) {
      const int order = strcasecmp(a, b);
      return decreasing ? order > 0 : order < 0;
    });
    result = ResultOf(page);
    benchmark::DoNotOptimize(names.data());
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    result = Json::Value();
    state.ResumeTiming();
  }
  Label(state);
}

void BM_Baseline(benchmark::State& state) {
  const std::vector<Json::Value>& list = Servers(static_cast<size_t>(state.range(0)));
  const bool decreasing = DecreasingOf(state);
  const int limit = LimitOf(state);
  size_t call_bytes = 0;
  for (auto _ : state) {
    Json::Value result;
    const size_t before = bench::AllocatedBytes();
    std::vector<Json::Value> work(list);
    std::sort(work.begin(), work.end(), [decreasing](const Json::Value& a, const Json::Value& b) {
      const int order = strcasecmp(a["name"].asString().c_str(), b["name"].asString().c_str());
      return decreasing ? order > 0 : order < 0;
    });
    const size_t end = limit == -1 ? work.size() : std::min(work.size(), size_t{kPageLimit});
    Json::Value& servers = result["servers"];
    servers = Json::Value(Json::arrayValue);
    for (size_t i = 0; i < end; ++i) servers.append(work[i]);
    result["total"] = Json::Value(static_cast<unsigned int>(end));
    result["offset"] = Json::Value(0);
    call_bytes = bench::AllocatedBytes() - before;
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    result = Json::Value();
    work = std::vector<Json::Value>();
    state.ResumeTiming();
  }
  SetExtraBytes(state, call_bytes, ResultBytes(PageRecords(list, limit, decreasing)));
  Label(state);
}

}  // namespace

// Registers the three for each N, page (1) or whole list (0), decreasing (1)
// or increasing (0), side by side, so that each ours runs next to its floor.
int main(int argc, char** argv) {
  for (int64_t n : {1000, 10000, 100000, 1000000}) {
    for (int64_t page : {0, 1}) {
      for (int64_t decreasing : {0, 1}) {
        for (auto [name, run] : {std::pair{"Floor", &BM_Floor}, std::pair{"Ours", &BM_Ours},
                                 std::pair{"Baseline", &BM_Baseline}}) {
          benchmark::RegisterBenchmark(name, run)
              ->Args({n, page, decreasing})
              ->ArgNames({"N", "page", "desc"})
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
