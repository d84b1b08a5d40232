// Each thread has counts and names of its own.
#include <kbx/devhost/webapi/dev_webapi.h>
#include <kbx/toolkit.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

// Runs the handler on the calling thread, so that thread decides which count and name are read and
// changed.
Json::Value Count(const char* name) {
  Json::Value params;
  params["name"] = name;
  devhost::Request request(params);
  devhost::Response response;
  GetAPITable()->handler(&request, &response);
  return response.data();
}

}  // namespace

int main() {
  int failures = 0;
  const auto expect = [&failures](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "counter_check: %s\n", what);
      ++failures;
    }
  };
  expect(Count("a")["calls"].asInt() == 1, "the first call counts 1");
  // Kept in a variable because calling Count again would raise the count to 3.
  const Json::Value second = Count("b");
  expect(second["calls"].asInt() == 2 && second["previous"].asString() == "a",
         "the second call counts 2 and saw the first name");
  Json::Value other;
  // The join comes before other is read, so the lambda's write through the reference has finished.
  std::thread([&other] { other = Count("c"); }).join();
  expect(other["calls"].asInt() == 1 && other["previous"].asString().empty(),
         "another thread starts afresh");
  // Still "b", not the "c" given on the other thread.
  expect(Count("d")["previous"].asString() == "b", "this thread's name stays its own");
  if (failures == 0) std::puts("counter_check: ok");
  return failures == 0 ? 0 : 1;
}
