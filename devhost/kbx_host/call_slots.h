// The bound on the handlers that serve runs at once, and so on the memory
// that calls hold: a call takes one of a fixed number of slots for its
// handler; when every slot is taken it waits, in a queue of bounded length,
// at most kSlotWait for one, and is refused (503, Retry-After) when the
// queue is full or the wait runs out. A slow handler holds its slot alone:
// with the default number, as many slow calls as there are CPUs leave
// slots for the fast ones.
//
// Thread-safe: connection threads take and give slots; the thread that
// stops the server calls Stop once, which wakes every waiting call.
#ifndef KBX_DEVHOST_KBX_HOST_CALL_SLOTS_H_
#define KBX_DEVHOST_KBX_HOST_CALL_SLOTS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "devhost/kbx_host/serve_entry.h"

namespace kbx_host {

// The longest that a call waits for a slot before it is refused.
constexpr std::chrono::milliseconds kSlotWait{1000};
// The default number of slots: twice the CPUs (at least 8), so that as many
// slow calls as there are CPUs leave as many slots to the fast ones.
unsigned DefaultSlots();

class CallSlots {
 public:
  // Makes `slots` slots (1 to kMaxWorkers), with a queue of 4 calls per
  // slot.
  explicit CallSlots(unsigned slots) : slots_(slots), free_(slots), queue_bound_(4 * slots) {}

  CallSlots(const CallSlots&) = delete;
  CallSlots& operator=(const CallSlots&) = delete;

  unsigned slots() const { return slots_; }

  // Takes a slot, waiting at most kSlotWait when none is free and the queue
  // has room. Returns false when no slot came, or the stop began.
  bool Take();
  // Gives a slot taken back.
  void Give();
  // Wakes every waiting call, which then gets no slot, nor does any later.
  void Stop();

 private:
  const unsigned slots_;
  std::mutex mutex_;  // guards the members below
  std::condition_variable freed_;
  unsigned free_;
  unsigned waiting_ = 0;
  const unsigned queue_bound_;
  bool stopped_ = false;
};

// Holds a slot for its lifetime, when it got one.
class CallSlot {
 public:
  explicit CallSlot(CallSlots& slots) : slots_(slots), held_(slots.Take()) {}
  ~CallSlot() {
    if (held_) slots_.Give();
  }
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
  bool held() const { return held_; }

 private:
  CallSlots& slots_;
  const bool held_;
};

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_CALL_SLOTS_H_
