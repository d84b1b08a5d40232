// Fuzzes the comparator and the sorter and pager. The input is one header line
// and a JSON text:
//   <mode> <sort key> <page key> <offset> <limit>\n<JSON list of records>
// Mode letters: d decreasing order; r a derived comparator whose answers are
// the input's bits, consistent or not; o a result object that already holds
// members. "-" stands for an empty key; missing fields take the defaults
// (increasing, "name", "servers", 0, -1); a JSON text that is no array is a
// list of one record.
//
// Checked on every call: the caller's list is unchanged; a refusal (-1,
// exactly when offset < 0 or limit < -1) leaves the result untouched; a
// JsonCpp exception (records that are no objects, texts compared with arrays)
// passes out with the result untouched; the page lies within the list and is
// a sub-multiset of it, of the length that offset and limit give, "total" is
// its length and "offset" the offset given; a limit of 0 writes only "total",
// the list's length; with an empty sort key the page is the caller's order;
// with a consistent comparator the page is sorted. ASan checks that the sort
// stays in its list whatever the comparator answers.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "toolkit/json_compare.h"
#include "toolkit/json_sorter.h"

namespace {

using kbx_fuzz::Canonical;
using kbx_fuzz::Check;
using QARO_KBX::JsonCompare;
using QARO_KBX::JsonSorter;

// A comparator that answers with the next bit of a byte string, over and
// over, whatever the records hold: no consistent order at all.
class RandomAnswers : public JsonCompare {
 public:
  RandomAnswers(const uint8_t* bits, size_t size) : bits_(bits), size_(size) {}

  bool Compare(const Json::Value& /*a*/, const Json::Value& /*b*/) const override {
    if (size_ == 0) return false;
    const size_t bit = next_++ % (size_ * 8);
    return (bits_[bit / 8] >> (bit % 8)) & 1;
  }

 private:
  const uint8_t* bits_;
  size_t size_;
  mutable size_t next_ = 0;
};

struct Request {
  std::string mode;
  std::string sort_key = "name";
  std::string page_key = "servers";
  int offset = 0;
  int limit = -1;
};

int ToInt(const std::string& text) {
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

Request DecodeHeader(const std::string& header) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= header.size() && fields.size() < 5) {
    size_t end = header.find(' ', start);
    if (end == std::string::npos) end = header.size();
    fields.push_back(header.substr(start, end - start));
    start = end + 1;
  }
  Request r;
  auto key = [](const std::string& field) { return field == "-" ? std::string() : field; };
  if (fields.size() > 0) r.mode = fields[0];
  if (fields.size() > 1) r.sort_key = key(fields[1]);
  if (fields.size() > 2) r.page_key = key(fields[2]);
  if (fields.size() > 3) r.offset = ToInt(fields[3]);
  if (fields.size() > 4) r.limit = ToInt(fields[4]);
  // The counters are members of the result too; a page under their name is
  // overwritten by them, which the checks below do not model.
  if (r.page_key == "total" || r.page_key == "offset") r.page_key = "servers";
  return r;
}

bool Same(const Json::Value& a, const Json::Value& b) { return Canonical(a) == Canonical(b); }

bool SameList(const std::vector<Json::Value>& a, const std::vector<Json::Value>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), Same);
}

// Returns true when `value` is or holds a NaN, which JsonCpp's ordering
// ranks neither below, above nor equal to any number.
bool HoldsNaN(const Json::Value& value) {
  if (value.isDouble() && std::isnan(value.asDouble())) return true;
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& inner : value) {
      if (HoldsNaN(inner)) return true;
    }
  }
  return false;
}

// Returns true when the comparator's rule gives a strict weak ordering over
// the list: all records are objects, and their values under the key are
// either all strings or missing, or all of other kinds and free of NaN.
bool Consistent(const std::vector<Json::Value>& list, const std::string& key) {
  bool strings = false, others = false;
  for (const Json::Value& record : list) {
    if (!record.isObject()) return false;
    const Json::Value& v = record[key];
    if (HoldsNaN(v)) return false;
    if (v.isString()) strings = true;
    if (!v.isString() && !v.isNull()) others = true;
  }
  return !(strings && others);
}

// The records from `offset` on, at most `limit` (-1: all).
std::vector<Json::Value> Slice(const std::vector<Json::Value>& list, int offset, int limit) {
  const size_t begin = std::min(list.size(), static_cast<size_t>(offset));
  size_t end = list.size();
  if (limit != -1) end = std::min(end, begin + static_cast<size_t>(limit));
  return std::vector<Json::Value>(list.begin() + static_cast<std::ptrdiff_t>(begin),
                                  list.begin() + static_cast<std::ptrdiff_t>(end));
}

std::vector<Json::Value> Elements(const Json::Value& array) {
  std::vector<Json::Value> out;
  for (const Json::Value& v : array) out.push_back(v);
  return out;
}

// `result` without the members that a successful call writes; a null result
// counts as an object without members.
Json::Value Rest(Json::Value result, const std::string& page_key) {
  if (result.isNull()) return Json::Value(Json::objectValue);
  // The overload with an end, since removeMember(std::string) stops at a NUL.
  Json::Value removed;
  result.removeMember(page_key.data(), page_key.data() + page_key.size(), &removed);
  result.removeMember("total");
  result.removeMember("offset");
  return result;
}

void CheckFilter(const JsonSorter& sorter, const std::vector<Json::Value>& list, int offset,
                 int limit) {
  Json::Value out("untouched");
  const int rc = sorter.FilterJson(out, list, offset, limit);
  if (offset < 0 || limit < -1) {
    Check(rc == -1 && out == Json::Value("untouched"), "FilterJson refusal writes nothing");
    return;
  }
  Check(rc == 0 && out.isArray(), "FilterJson gives an array");
  Check(SameList(Elements(out), Slice(list, offset, limit)), "FilterJson page is the slice");
}

void CheckSort(const JsonSorter& sorter, const JsonCompare& compare, bool consistent,
               const std::vector<Json::Value>& list, const Request& r, const Json::Value& initial) {
  const std::vector<Json::Value> list_before = list;
  Json::Value result = initial;
  int rc = 0;
  bool threw = false;
  try {
    rc = sorter.SortAndFilterJsonByKey(result, r.page_key, list, r.offset, r.limit);
  } catch (const Json::Exception&) {
    threw = true;
  }
  Check(SameList(list, list_before), "caller's list unchanged");
  const bool refused = r.offset < 0 || r.limit < -1;
  if (threw) {
    Check(!refused, "a refusal throws nothing");
    Check(Same(result, initial), "result untouched by an exception");
    return;
  }
  if (refused) {
    Check(rc == -1 && Same(result, initial), "refusal returns -1 and writes nothing");
    return;
  }
  Check(rc == 0, "accepted call returns 0");
  const Json::Value& got = result;

  if (r.limit == 0) {
    Json::Value want = initial;
    want["total"] = Json::Value(static_cast<unsigned int>(list.size()));
    Check(Same(got, want), "limit 0 writes only total");
    Check(got["total"].type() == Json::uintValue, "total unsigned");
    return;
  }

  const Json::Value& page = got[r.page_key];
  Check(page.isArray(), "page is an array");
  const size_t want_length = Slice(list, r.offset, r.limit).size();
  Check(page.size() == want_length, "page length from offset and limit");
  Check(got["total"].type() == Json::uintValue && got["total"].asUInt() == page.size(),
        "total is the page length");
  Check(got["offset"].type() == Json::intValue && got["offset"].asInt() == r.offset,
        "offset as given");
  Check(Same(Rest(got, r.page_key), Rest(initial, r.page_key)), "other members kept");
  Check(kbx_fuzz::SubMultiset(page, list), "page drawn from the list");

  if (compare.GetSortBy().empty()) {
    Check(SameList(Elements(page), Slice(list, r.offset, r.limit)), "empty key keeps the order");
  } else if (consistent) {
    for (Json::ArrayIndex i = 1; i < page.size(); ++i) {
      Check(!compare.Compare(page[i], page[i - 1]), "page sorted");
    }
  }
}

// No record goes before itself; over a list with a consistent order, of two
// records at most one goes first. (Where texts meet other kinds both may.)
void CheckComparator(const JsonCompare& compare, bool consistent,
                     const std::vector<Json::Value>& list) {
  const size_t n = std::min<size_t>(list.size(), 64);
  for (size_t i = 0; i < n; ++i) {
    try {
      Check(!compare.Compare(list[i], list[i]), "irreflexive");
      if (consistent && i > 0) {
        Check(!(compare.Compare(list[i - 1], list[i]) && compare.Compare(list[i], list[i - 1])),
              "asymmetric");
      }
    } catch (const Json::Exception&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* newline = static_cast<const char*>(std::memchr(text, '\n', size));
  const Request r = DecodeHeader(newline ? std::string(text, newline) : std::string());
  const char* body = newline ? newline + 1 : text;
  Json::Value parsed;
  if (!kbx_fuzz::ParseJson(body, size - static_cast<size_t>(body - text), parsed)) return 0;
  const std::vector<Json::Value> list =
      parsed.isArray() ? Elements(parsed) : std::vector<Json::Value>{parsed};

  Json::Value initial;
  if (r.mode.find('o') != std::string::npos) {
    initial["keep"] = "kept";
    initial["total"] = "old total";
    initial["offset"] = -5;
    initial[r.page_key] = "old page";
  }

  const bool random = r.mode.find('r') != std::string::npos;
  RandomAnswers random_answers(data, size);
  JsonCompare by_key;
  JsonCompare& compare = random ? static_cast<JsonCompare&>(random_answers) : by_key;
  compare.SetSortBy(r.sort_key);
  compare.SetSortDecreasing(r.mode.find('d') != std::string::npos);
  const JsonSorter sorter(compare);

  const bool consistent = !random && Consistent(list, r.sort_key);
  CheckSort(sorter, compare, consistent, list, r, initial);
  CheckFilter(sorter, list, r.offset, r.limit);
  if (!random) CheckComparator(compare, consistent, list);
  return 0;
}
