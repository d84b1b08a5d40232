// std::thread with its arguments and a result through a reference.
#include <thread>
#include <vector>

#include "row.h"

namespace {

// The threads add up 1 to 100, 200 and 300, each into its own element, so no lock is needed; the
// sums are read only after the joins.
void Run(QARO::APIRequest*, QARO::APIResponse* response) {
  std::vector<long> sums(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back(
        [](long to, long& sum) {
          for (long n = 1; n <= to; ++n) sum += n;
        },
        100 * (i + 1), std::ref(sums[static_cast<std::size_t>(i)]));
  }
  for (std::thread& thread : threads) thread.join();
  std::thread other([] {});
  // Compared before the join, after which get_id would return the id of no thread.
  const bool other_id = other.get_id() != std::this_thread::get_id();
  other.join();
  Report(response, sums[0] == 5050 && sums[1] == 20100 && sums[2] == 45150 && other_id,
         "three sums from three threads");
}

}  // namespace

EVERYDAY_MODULE("run", Run)
