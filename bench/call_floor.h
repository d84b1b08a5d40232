// The floor of one list_server call: the least work that gives the same
// answer under the same contract. It makes the handler's platform calls
// through the stand-ins (DumpHost, Get2Hash, EnumKey, then GetValue per key),
// builds each record {"name" cut at "(", "ip"} once, with member names that
// the record owns (as every value that leaves the module must), orders pre-extracted
// member texts with strcasecmp and ties by position (partial_sort for a page),
// moves the records of the page into the result and copies the result once,
// as the framework keeps a copy of what SetSuccess is given. The platform
// containers are freed after that copy, as the handler frees them after its
// outcome is set.
#ifndef KBX_BENCH_CALL_FLOOR_H_
#define KBX_BENCH_CALL_FLOOR_H_

#include <json/value.h>

#include <iosfwd>
#include <string>

namespace bench {

// What a floor call is asked: sort by "name", "ip" or nothing (empty), the
// direction, and the page.
struct FloorQuery {
  std::string sort_by;
  bool decreasing = false;
  int offset = 0;
  int limit = -1;
};

// Returns the framework's copy of the answer's data, the value that the
// handler hands to SetSuccess for the same query; null when a platform call
// fails or the page is refused.
Json::Value FloorCall(const FloorQuery& query);

// Writes `data` as the success answer line of `kbx-host call`.
void WriteSuccessLine(const Json::Value& data, std::ostream& out);

}  // namespace bench

#endif  // KBX_BENCH_CALL_FLOOR_H_
