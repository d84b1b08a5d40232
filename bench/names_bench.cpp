// Ways of naming the two members of a server record, measured on what a
// list_server answer costs: N records {"name", "ip"} built one by one, moved
// into an array and the array copied once (as the framework copies what
// SetSuccess is given). Four ways:
//   static     Json::StaticString names: no allocation, but every copy keeps
//              the pointer into the data of the object that made it (not
//              sound for a module that may be unloaded; the reference)
//   operator[] record["name"]: JsonCpp copies the name into an allocation
//              of each member
//   prototype  a record with both members made once, copied for each record,
//              its values then set
//   demand     Value::demand(begin, end), the name with its length
// Counter: held_B, the bytes held per record by the array and its copy
// (malloc counted, bench/malloc_counter.h).
#include <benchmark/benchmark.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "bench/malloc_counter.h"

namespace {

enum Way : int64_t { kStatic = 0, kOperator = 1, kPrototype = 2, kDemand = 3 };

struct Texts {
  std::vector<std::string> names;
  std::vector<std::string> ips;
};

const Texts& TextsOf(size_t n) {
  static Texts texts;
  while (texts.names.size() < n) {
    const size_t i = texts.names.size();
    texts.names.push_back("host" + std::to_string(i * 7919 % 1000003));
    texts.ips.push_back("10." + std::to_string(i % 256) + "." + std::to_string(i / 256 % 256) +
                        "." + std::to_string(i % 251));
  }
  return texts;
}

Json::Value Text(const std::string& text) {
  return Json::Value(text.data(), text.data() + text.size());
}

Json::Value Build(Way way, const std::string& name, const std::string& ip) {
  static const Json::StaticString kName("name");
  static const Json::StaticString kIp("ip");
  switch (way) {
    case kStatic: {
      Json::Value record(Json::objectValue);
      record[kName] = Text(name);
      record[kIp] = Text(ip);
      return record;
    }
    case kOperator: {
      Json::Value record(Json::objectValue);
      record["name"] = Text(name);
      record["ip"] = Text(ip);
      return record;
    }
    case kPrototype: {
      static const Json::Value prototype = [] {
        Json::Value record(Json::objectValue);
        record["name"] = Json::Value("");
        record["ip"] = Json::Value("");
        return record;
      }();
      Json::Value record(prototype);
      record["name"] = Text(name);
      record["ip"] = Text(ip);
      return record;
    }
    default: {
      static const char kNameText[] = "name";
      static const char kIpText[] = "ip";
      Json::Value record(Json::objectValue);
      *record.demand(kNameText, kNameText + 4) = Text(name);
      *record.demand(kIpText, kIpText + 2) = Text(ip);
      return record;
    }
  }
}

void BM_Names(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto way = static_cast<Way>(state.range(1));
  const Texts& texts = TextsOf(n);
  size_t held = 0;
  for (auto _ : state) {
    const size_t before = bench::MallocLive();
    Json::Value page(Json::arrayValue);
    for (size_t i = 0; i < n; ++i) page.append(Build(way, texts.names[i], texts.ips[i]));
    const Json::Value copy(page);
    held = bench::MallocLive() - before;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["held_B"] = static_cast<double>(held) / static_cast<double>(n);
  const char* names[] = {"static", "operator[]", "prototype", "demand"};
  state.SetLabel(names[way]);
}

}  // namespace

BENCHMARK(BM_Names)
    ->ArgsProduct({{100000}, {kStatic, kOperator, kPrototype, kDemand}})
    ->ArgNames({"N", "way"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
