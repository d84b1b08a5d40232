// An example module of the web API service, built against the installed
// libKBXClient toolkit: API "QARO.KBX.Example", method "get_client",
// version 1, answers with the clients of a fixed list that match the
// request, sorted and paged like list_server's servers.
//
// Parameters (all optional):
//   names        array of strings: only these clients (at most 3; more is
//                error 215 with an error detail naming its message)
//   tags         array of strings: only clients carrying one of these tags
//   online       bool: only clients that are (true) or are not (false) online
//   min_quota    number: only clients with at least this quota in GB
//   sort_by      string, default "name"; descending: bool, default false
//   offset, limit  ints, default 0 and -1 (all); refused ones are error 402
//   additional   array of strings: optional attributes to add ("quota", "tags")
// A parameter of the wrong JSON type fails the call with code 401.
//
// The handler keeps no state: the host may run any number of calls at once.
#include <kbx/toolkit.h>

#include <cstddef>
#include <list>
#include <string>
#include <vector>

namespace {

constexpr int kTooManyNames = 215;  // GenErr: "kbx" / "err_exceed_max_client_num"
constexpr int kBadPage = 402;
constexpr std::size_t kMaxNames = 3;

struct Client {
  const char* name;
  const char* ip;
  double quota_gb;
  bool online;
  const char* tags[2];
};

constexpr Client kClients[] = {
    {"office", "192.168.1.20", 250.0, true, {"lan", nullptr}},
    {"Laptop", "192.168.1.31", 50.5, false, {"wifi", "mobile"}},
    {"backup", "10.0.0.7", 1000.0, true, {"lan", "server"}},
    {"phone", "192.168.1.40", 8.0, true, {"mobile", nullptr}},
};

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

bool HasTag(const Client& client, const std::list<std::string>& tags) {
  for (const char* tag : client.tags) {
    for (const std::string& t : tags) {
      if (tag != nullptr && t == tag) return true;
    }
  }
  return false;
}

// Reads one parameter into `value` (which holds its default); returns the
// reader's code with "absent" counted as success.
template <typename T>
int Read(QARO::APIRequest& request, const char* name, T& value) {
  const int code = QARO_KBX::GetParam(value, request.GetParam(name, Json::Value()));
  return code == QARO_KBX::kParamMissing ? 0 : code;
}

void GetClientV1(QARO::APIRequest* request, QARO::APIResponse* response) {
  if (request == nullptr || response == nullptr) {
    if (response != nullptr) response->SetError(101, Json::Value());
    return;
  }
  std::vector<std::string> names;
  std::list<std::string> tags;
  bool online = false;
  bool online_given = !request->GetParam("online", Json::Value()).isNull();
  double min_quota = 0;
  std::string sort_by = "name";
  bool descending = false;
  int offset = 0;
  int limit = -1;
  if (QARO_KBX::IsFail(*response, Read(*request, "names", names)) ||
      QARO_KBX::IsFail(*response, Read(*request, "tags", tags)) ||
      QARO_KBX::IsFail(*response, Read(*request, "online", online)) ||
      QARO_KBX::IsFail(*response, Read(*request, "min_quota", min_quota)) ||
      QARO_KBX::IsFail(*response, Read(*request, "sort_by", sort_by)) ||
      QARO_KBX::IsFail(*response, Read(*request, "descending", descending)) ||
      QARO_KBX::IsFail(*response, Read(*request, "offset", offset)) ||
      QARO_KBX::IsFail(*response, Read(*request, "limit", limit))) {
    return;
  }
  if (names.size() > kMaxNames) {
    response->SetError(kTooManyNames, QARO_KBX::GenErr(kTooManyNames, __LINE__));
    return;
  }
  const QARO_KBX::AttrWriter additional(request->GetParam("additional", Json::Value()));

  std::vector<Json::Value> records;
  for (const Client& client : kClients) {
    if (!names.empty() && !Contains(names, client.name)) continue;
    if (!tags.empty() && !HasTag(client, tags)) continue;
    if (online_given && client.online != online) continue;
    if (client.quota_gb < min_quota) continue;
    Json::Value record(Json::objectValue);
    additional.Write(record, "name", client.name);
    additional.Write(record, "ip", client.ip);
    additional.Write(record, "online", client.online);
    additional.WriteAddition(record, "quota", client.quota_gb);
    Json::Value client_tags(Json::arrayValue);
    for (const char* tag : client.tags) {
      if (tag != nullptr) client_tags.append(tag);
    }
    additional.WriteAddition(record, "tags", client_tags);
    records.push_back(record);
  }

  QARO_KBX::JsonCompare compare;
  const QARO_KBX::JsonSorter sorter(compare);
  compare.SetSortBy(sort_by);
  compare.SetSortDecreasing(descending);
  Json::Value result(Json::objectValue);
  if (sorter.SortAndFilterJsonByKey(result, "clients", records, offset, limit) != 0) {
    response->SetError(kBadPage, Json::Value());
    return;
  }
  response->SetSuccess(result);
}

// The module's table: one entry and the empty entry that ends it. Constant
// data, filled in by the loader: no code runs when the module is loaded.
constexpr QARO::APIEntry kTable[] = {
    {"QARO.KBX.Example", 1, "get_client", GetClientV1},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

// The one name the module exports of its own (declared in
// <kbx/host/qaro_webapi.h>, which makes it extern "C" and visible).
extern "C" QARO_MODULE_EXPORT const QARO::APIEntry* GetAPITable(void) { return kTable; }
