// The module's pipe carried its byte and closes on exec.
#include <kbx/devhost/webapi/dev_webapi.h>
#include <kbx/toolkit.h>

#include <cstdio>

int main() {
  devhost::Request request(Json::Value(Json::objectValue));
  devhost::Response response;
  GetAPITable()->handler(&request, &response);
  const bool ok = response.data()["ok"].asBool();
  std::puts(ok ? "piped_check: ok" : "piped_check: the pipe did not work");
  return ok ? 0 : 1;
}
