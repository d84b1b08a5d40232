// Fuzzes AttrWriter: the input is parsed as JSON. The writer is made from the
// whole value (and, when it is an array, from its first element as well, by
// init on the same writer), and its names must be exactly the string elements
// of the array it was given. Every string found in the input is then written
// with WriteAddition and Write into records, and the records must change
// exactly as the writer's rules say: under "additional" only for a name in
// the set, every other member kept; Write always, whatever the set holds.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "toolkit/attr_writer.h"

namespace {

using kbx_fuzz::Check;

// The names a writer made from `value` must hold.
std::set<std::string> Names(const Json::Value& value) {
  std::set<std::string> names;
  if (!value.isArray()) return names;
  for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
    if (value[i].isString()) names.insert(value[i].asString());
  }
  return names;
}

// Collects every string in `value`, member names included, as probes.
void CollectStrings(const Json::Value& value, std::vector<std::string>& out) {
  if (value.isString()) out.push_back(value.asString());
  if (value.isObject()) {
    for (const std::string& member : value.getMemberNames()) out.push_back(member);
  }
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& element : value) CollectStrings(element, out);
  }
}

void CheckWriter(const QARO_KBX::AttrWriter& writer, const std::set<std::string>& names,
                 const std::vector<std::string>& probes) {
  Json::Value record(Json::objectValue);
  record["kept"] = "yes";
  Json::Value written(Json::objectValue);
  for (size_t i = 0; i < probes.size(); ++i) {
    const std::string& name = probes[i];
    const bool wanted = names.count(name) != 0;
    Check(writer.HasAddition(name) == wanted, "HasAddition is membership in the names");

    const Json::Value value(static_cast<Json::UInt64>(i));
    const Json::Value before = record;
    writer.WriteAddition(record, name, value);
    if (wanted) {
      written[name] = value;
      Check(record["additional"] == written, "additional holds what was written");
      Check(record["kept"] == before["kept"], "other members of the record stay");
    } else {
      Check(record == before, "a name not asked for changes nothing");
    }

    Json::Value plain(Json::objectValue);
    writer.Write(plain, name, value);
    Check(plain.size() == 1 && plain[name] == value, "Write always writes the member");
  }
  Check(!record.isMember("additional") || !names.empty(), "no additional without names");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value input;
  if (!kbx_fuzz::ParseJson(reinterpret_cast<const char*>(data), size, input)) return 0;
  std::vector<std::string> probes;
  CollectStrings(input, probes);
  probes.push_back("");

  QARO_KBX::AttrWriter writer(input);
  CheckWriter(writer, Names(input), probes);

  if (input.isArray() && input.size() > 0) {
    writer.init(input[0]);  // replaces every name taken from the whole
    CheckWriter(writer, Names(input[0]), probes);
  }
  writer.init(Json::Value());
  CheckWriter(writer, {}, probes);
  return 0;
}
