// One whole list_server call: the handler through its table entry, with the
// framework stand-in's request and response and the platform stand-ins,
// against the floor of the same call (bench/call_floor.h), in one run. For
// 1k, 100k and 1M hosts (bench/hosts_file.h), three cases:
//   whole  the whole list in the discovery library's order (no sort_by)
//   sorted the whole list, sort_by=name
//   page   the first page of 50, sort_by=name
// Each iteration is one call and ends with the answer's copy released, as
// the framework releases it after sending. The discovery stand-in keeps the
// hosts it read until the file changes, so a call reads the file only when
// the benchmark before it used another number of hosts; each benchmark
// makes one call before it measures.
//
// With KBX_BENCH_BEFORE naming another build's libKBXClient.so, its handler
// (loaded with dlopen beside this build's) is measured too, as "Before", in
// the same run: the handler of before a change against the handler of after.
//
// Counters, per host: alloc_B, the bytes taken from malloc during one call;
// peak_B, the most bytes held at once during it beyond what was held before.
// Both count every library's blocks (bench/malloc_counter.h).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <json/value.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/call_floor.h"
#include "bench/hosts_file.h"
#include "bench/malloc_counter.h"
#include "client_api/api_table.h"
#include "devhost/webapi/dev_webapi.h"

namespace {

enum Case : int64_t { kWhole = 0, kSorted = 1, kPage = 2 };

const char* CaseName(int64_t c) { return c == kWhole ? "whole" : c == kSorted ? "sorted" : "page"; }

// Points the discovery stand-in at the hosts file of n hosts, written once.
bool UseHosts(size_t n) {
  static std::map<size_t, std::string> files;
  auto found = files.find(n);
  if (found == files.end()) {
    const char* dir = std::getenv("TMPDIR");
    const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/kbx_call_bench_" +
                             std::to_string(getpid()) + "_" + std::to_string(n) + ".json";
    if (!bench::WriteHostsFile(path, n)) return false;
    found = files.emplace(n, path).first;
  }
  return setenv("QARO_FHOST_FILE", found->second.c_str(), 1) == 0;
}

Json::Value ParamsOf(int64_t c) {
  Json::Value params(Json::objectValue);
  if (c != kWhole) params["sort_by"] = "name";
  if (c == kPage) params["limit"] = 50;
  return params;
}

bench::FloorQuery QueryOf(int64_t c) {
  bench::FloorQuery query;
  if (c != kWhole) query.sort_by = "name";
  if (c == kPage) query.limit = 50;
  return query;
}

QARO::APIHandler Handler() {
  for (const QARO::APIEntry* entry = GetAPITable(); entry->handler != nullptr; ++entry) {
    if (std::string(entry->method) == "list_server") return entry->handler;
  }
  return nullptr;
}

// Runs `call` once per iteration and sets the counters from its last run.
template <typename Call>
void Measure(benchmark::State& state, Call call) {
  const auto n = static_cast<double>(state.range(0));
  size_t allocated = 0;
  size_t peak = 0;
  for (auto _ : state) {
    const size_t total_before = bench::MallocTotal();
    const size_t live_before = bench::MallocLive();
    bench::ResetMallocPeak();
    call();
    allocated = bench::MallocTotal() - total_before;
    peak = bench::MallocPeak() - live_before;
  }
  state.counters["alloc_B_per_host"] = static_cast<double>(allocated) / n;
  state.counters["peak_B_per_host"] = static_cast<double>(peak) / n;
  state.SetLabel(CaseName(state.range(1)));
}

// The list_server handler of another build's module, or null.
QARO::APIHandler BeforeHandler() {
  static QARO::APIHandler before = [] {
    const char* path = std::getenv("KBX_BENCH_BEFORE");
    void* module = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (module == nullptr) return QARO::APIHandler{};
    using GetAPITableFn = const QARO::APIEntry* (*)();
    auto get_table = reinterpret_cast<GetAPITableFn>(dlsym(module, "GetAPITable"));
    if (get_table == nullptr) return QARO::APIHandler{};
    for (const QARO::APIEntry* entry = get_table(); entry->handler != nullptr; ++entry) {
      if (std::string(entry->method) == "list_server") return entry->handler;
    }
    return QARO::APIHandler{};
  }();
  return before;
}

void MeasureHandler(benchmark::State& state, QARO::APIHandler handler) {
  if (handler == nullptr || !UseHosts(static_cast<size_t>(state.range(0)))) {
    state.SkipWithError("no handler or no hosts file");
    return;
  }
  const Json::Value params = ParamsOf(state.range(1));
  {
    // The handler must give the floor's answer, or the comparison says
    // nothing.
    devhost::Request request(params);
    devhost::Response response;
    handler(&request, &response);
    if (response.outcome() != devhost::Response::Outcome::kSuccess ||
        response.data() != bench::FloorCall(QueryOf(state.range(1)))) {
      state.SkipWithError("the handler's answer differs from the floor's");
      return;
    }
  }
  Measure(state, [&] {
    devhost::Request request(params);
    devhost::Response response;
    handler(&request, &response);
    benchmark::DoNotOptimize(response.data());
  });
}

void BM_Handler(benchmark::State& state) { MeasureHandler(state, Handler()); }

void BM_Before(benchmark::State& state) { MeasureHandler(state, BeforeHandler()); }

void BM_Floor(benchmark::State& state) {
  if (!UseHosts(static_cast<size_t>(state.range(0)))) {
    state.SkipWithError("no hosts file");
    return;
  }
  const bench::FloorQuery query = QueryOf(state.range(1));
  // One call before measuring, as the handler's check makes one: the
  // discovery stand-in reads a hosts file again only after another one was
  // read, so both sides start with it read.
  bench::FloorCall(query);
  Measure(state, [&] {
    const Json::Value kept = bench::FloorCall(query);
    benchmark::DoNotOptimize(kept);
  });
}

}  // namespace

// Each handler case runs right after its floor (and the other build's
// handler after this build's).
int main(int argc, char** argv) {
  const bool before = BeforeHandler() != nullptr;
  for (int64_t n : {1000, 100000, 1000000}) {
    for (int64_t c : {kWhole, kSorted, kPage}) {
      for (auto [name, run] : {std::pair{"Floor", &BM_Floor}, std::pair{"Handler", &BM_Handler},
                               std::pair{"Before", &BM_Before}}) {
        if (run == &BM_Before && !before) continue;
        benchmark::RegisterBenchmark(name, run)
            ->Args({n, c})
            ->ArgNames({"N", "case"})
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
