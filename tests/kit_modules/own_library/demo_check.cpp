// The handler answers with the team library's greeting.
#include <kbx/devhost/webapi/dev_webapi.h>
#include <kbx/toolkit.h>

#include <cstdio>

int main() {
  Json::Value params;
  // Differs from the handler's default, "world", so an ignored parameter fails the check.
  params["name"] = "team";
  devhost::Request request(params);
  devhost::Response response;
  // Runs the table's first entry whatever its name, so greet must stay first.
  GetAPITable()->handler(&request, &response);
  if (response.data()["text"].asString() != "hello, team") {
    std::fprintf(stderr, "demo_check: %s\n", response.data().toStyledString().c_str());
    return 1;
  }
  std::puts("demo_check: ok");
  return 0;
}
