/*
 * Reads the platform's host table into JSON records, picks one page of them, sorted on request,
 * and returns a copy of the result. Sorting works on borrowed text pointers and indices, so the
 * records stay in place until the chosen ones are moved out. A separate writer turns such a result
 * into a single line of JSON.
 */
#include "bench/call_floor.h"

#include <json/writer.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "host/qaro_fhost.h"
#include "host/qaro_libc.h"

namespace bench {
namespace {

struct Keyed {
  const char* text;
  size_t position;
};

}  // namespace

Json::Value FloorCall(const FloorQuery& query) {
  if (query.offset < 0 || query.limit < -1) return Json::Value();
  Json::Value kept;
  QLIBC_SZHASH* hash = QLIBCSzHashAlloc(1024);
  QLIBC_SZLIST* list = QLIBCSzListAlloc(1024);
  // Stops at the first failure, leaving `kept` null. Get2Hash and EnumKey may swap the handles, so
  // the code below must use and free the current ones.
  if (hash != nullptr && list != nullptr && QAROFHOSTDumpHost() >= 0 &&
      QAROFHOSTGet2Hash(&hash) >= 0 && QLIBCSzHashEnumKey(hash, &list) >= 0) {
    const size_t n = static_cast<size_t>(std::max(list->count, 0));
    std::vector<Json::Value> records;
    records.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const char* key = QLIBCSzListGet(list, static_cast<int>(i));
      const char* ip = QLIBCSzHashGetValue(hash, key);
      const char* name_end = std::strchr(key, '(');
      if (name_end == nullptr) name_end = key + std::strlen(key);
      records.emplace_back(Json::objectValue);
      records.back()["name"] = Json::Value(key, name_end);
      records.back()["ip"] = Json::Value(ip, ip + std::strlen(ip));
    }

    Json::Value result;
    if (query.limit == 0) {
      result["total"] = Json::Value(static_cast<unsigned int>(n));
    } else {
      // Clamping keeps the page inside the list: with n = 120, offset 100 and limit 50 give 100 to
      // 120.
      const size_t begin = std::min(n, static_cast<size_t>(query.offset));
      const size_t end =
          query.limit == -1 ? n : std::min(n, begin + static_cast<size_t>(query.limit));
      std::vector<size_t> order;
      if (!query.sort_by.empty() && begin < end) {
        std::vector<Keyed> keyed(n);
        for (size_t i = 0; i < n; ++i) {
          const char* text = nullptr;
          const char* text_end = nullptr;
          // The pointers refer to text inside `records`, which must not change until sorting is
          // done.
          records[i][query.sort_by].getString(&text, &text_end);
          keyed[i] = {text, i};
        }
        const bool decreasing = query.decreasing;
        const auto before = [decreasing](const Keyed& a, const Keyed& b) {
          const int c = strcasecmp(a.text, b.text);
          if (c != 0) return decreasing ? c > 0 : c < 0;
          // Ties keep list order in both directions, since neither sort is stable by itself.
          return a.position < b.position;
        };
        if (end == n) {
          std::sort(keyed.begin(), keyed.end(), before);
        } else {
          // Offset 100 and limit 50 need only the first 150 places sorted.
          std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(end),
                            keyed.end(), before);
        }
        order.reserve(end - begin);
        for (size_t i = begin; i < end; ++i) order.push_back(keyed[i].position);
      } else {
        for (size_t i = begin; i < end; ++i) order.push_back(i);
      }
      Json::Value& servers = result["servers"];
      servers = Json::Value(Json::arrayValue);
      // Each index occurs once in `order`, so no record is read after its move.
      for (const size_t i : order) servers.append(std::move(records[i]));
      result["total"] = Json::Value(static_cast<unsigned int>(servers.size()));
      result["offset"] = Json::Value(query.offset);
    }
    kept = result;
  }
  if (list != nullptr) QLIBCSzListFree(list);
  if (hash != nullptr) QLIBCSzHashFree(hash);
  return kept;
}

void WriteSuccessLine(const Json::Value& data, std::ostream& out) {
  Json::StreamWriterBuilder builder;
  // Empty indentation keeps the JSON free of line breaks.
  builder["indentation"] = "";
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  out << "{\"success\":true,\"data\":";
  writer->write(data, &out);
  out << "}\n";
}

}  // namespace bench
