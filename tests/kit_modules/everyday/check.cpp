// Runs each method of the module it is linked with once and wants
// {"ok": true} from each. Before a method "terminate" it sets a terminate
// handler that ends the process with status 0 after saying so: such a
// module passes only if that handler is the one its runtime calls.
#include <kbx/devhost/webapi/dev_webapi.h>
#include <kbx/toolkit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

int main() {
  int failures = 0;
  for (const QARO::APIEntry* entry = GetAPITable(); entry->api != nullptr; ++entry) {
    const bool terminates = std::strcmp(entry->method, "terminate") == 0;
    if (terminates) {
      std::set_terminate([] {
        std::puts("everyday_check: the process's terminate handler was called");
        std::fflush(stdout);
        std::_Exit(0);
      });
    }
    devhost::Request request(Json::Value(Json::objectValue));
    devhost::Response response;
    entry->handler(&request, &response);
    if (terminates) {
      std::fputs("everyday_check: the module returned instead of terminating\n", stderr);
      return 1;
    }
    if (!response.data()["ok"].asBool()) {
      std::fprintf(stderr, "everyday_check: %s %s: %s\n", entry->api, entry->method,
                   response.data().toStyledString().c_str());
      ++failures;
    }
  }
  if (failures == 0) std::puts("everyday_check: ok");
  return failures == 0 ? 0 : 1;
}
