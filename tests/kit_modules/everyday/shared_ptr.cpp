// std::make_shared and shared_ptr copies, from several threads.
#include <memory>
#include <thread>
#include <vector>

#include "row.h"

namespace {

// Four threads copy and drop one shared_ptr 4000 times in all, then the count must show that no
// reference was lost or left over.
void Run(QARO::APIRequest*, QARO::APIResponse* response) {
  auto value = std::make_shared<std::string>("shared");
  std::weak_ptr<std::string> watch = value;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([value] {
      for (int j = 0; j < 1000; ++j) std::shared_ptr<std::string> copy = value;
    });
  }
  // The joins must come before the count: each thread's closure owns a copy until it ends.
  for (std::thread& thread : threads) thread.join();
  const bool counted = value.use_count() == 1;
  value.reset();
  Report(response, counted && watch.expired(), "use_count back to 1, then expired");
}

}  // namespace

EVERYDAY_MODULE("run", Run)
