#include "devhost/kbx_host/call_slots.h"

#include <algorithm>
#include <thread>

namespace kbx_host {

unsigned DefaultSlots() {
  return std::min(kMaxWorkers, std::max(8u, 2 * std::thread::hardware_concurrency()));
}

bool CallSlots::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) return false;
  if (free_ == 0) {
    if (waiting_ >= queue_bound_) return false;
    ++waiting_;
    const bool got = freed_.wait_for(lock, kSlotWait, [this] { return stopped_ || free_ > 0; });
    --waiting_;
    if (!got || stopped_) return false;
  }
  --free_;
  return true;
}

void CallSlots::Give() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

void CallSlots::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  freed_.notify_all();
}

}  // namespace kbx_host
