// Runs the get_client handler in-process, as its tests would, against the
// development stand-in's request and response: the handler and its table
// are compiled into this program, linked with libKBXClient and the stand-in.
#include <kbx/devhost/webapi/dev_webapi.h>
#include <kbx/toolkit.h>

#include <cstdio>
#include <cstring>

namespace {

int failures = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "get_client_check: %s\n", what);
    ++failures;
  }
}

// Calls the table's handler for get_client with `params` (a JSON object).
void Call(const Json::Value& params, devhost::Response* response) {
  const QARO::APIEntry* entry = GetAPITable();
  devhost::Request request(params);
  if (std::strcmp(entry->method, "get_client") == 0) entry->handler(&request, response);
}

}  // namespace

int main() {
  Expect(KBX_VERSION_MAJOR == 1, "the toolkit's major version is 1");

  devhost::Response all;
  Call(Json::Value(Json::objectValue), &all);
  Expect(all.outcome() == devhost::Response::Outcome::kSuccess, "no parameters: success");
  Expect(all.data()["total"].asInt() == 4 && all.data()["clients"][0]["name"] == "backup",
         "no parameters: all four clients by name");

  Json::Value page;
  page["limit"] = 1;
  page["descending"] = true;
  page["additional"].append("tags");
  devhost::Response first;
  Call(page, &first);
  Expect(first.data()["clients"][0]["name"] == "phone", "descending: phone first");
  Expect(first.data()["clients"][0]["additional"]["tags"][0] == "mobile", "tags added on request");

  Json::Value wrong;
  wrong["online"] = "yes";
  devhost::Response refused;
  Call(wrong, &refused);
  Expect(refused.outcome() == devhost::Response::Outcome::kError && refused.error_code() == 401,
         "a string for a bool: code 401");
  Expect(refused.refused() == 0 && all.refused() == 0, "exactly one outcome per call");

  if (failures == 0) std::puts("get_client_check: ok");
  return failures == 0 ? 0 : 1;
}
