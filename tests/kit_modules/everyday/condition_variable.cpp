// std::condition_variable's wait_for and wait_until (steady_clock), woken
// by notify_one from another thread, and a wait that times out.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "row.h"

namespace {

void Run(QARO::APIRequest*, QARO::APIResponse* response) {
  std::mutex mutex;
  std::condition_variable ready;
  bool flag = false;
  std::thread notifier([&] {
    std::lock_guard<std::mutex> lock(mutex);
    flag = true;
    ready.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  // Generous: a busy machine under an emulator may be slow to start it.
  const bool woken = ready.wait_for(lock, std::chrono::seconds(60), [&] { return flag; });
  lock.unlock();
  notifier.join();

  lock.lock();
  const auto start = std::chrono::steady_clock::now();
  const bool timed_out =
      ready.wait_until(lock, start + std::chrono::milliseconds(20)) == std::cv_status::timeout;
  const bool waited = std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(20);
  Report(response, woken && timed_out && waited, "woken by notify_one; a timed wait times out");
}

}  // namespace

EVERYDAY_MODULE("run", Run)
