// The way into one isolate's engine, one thread at a time. The engine's own locker can
// only be waited for without a bound, and a script stuck inside an engine builtin that
// never looks at a stop never lets it go; so every thread passes this turnstile first and
// holds it across the locker. A thread that finds another one inside waits here, where it
// can give up (once a stop has closed the isolate), and takes the locker only once it is
// inside, when nobody else holds that locker.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace jsengine {

class EntryTurnstile {
 public:
  // How often a thread that waits looks at whether to give up.
  static constexpr std::chrono::milliseconds kGiveUpPoll{10};

  EntryTurnstile() = default;
  EntryTurnstile(const EntryTurnstile&) = delete;
  EntryTurnstile& operator=(const EntryTurnstile&) = delete;

  // Enters, or enters again on the thread that is inside (a host callback's binding
  // calls belong to the run around them). While another thread is inside, waits for it
  // to leave, asking `give_up` every kGiveUpPoll: false, not entered, once it says so.
  template <typename GiveUp>
  bool Enter(GiveUp&& give_up) {
    if (EnterAgain()) return true;
    if (!mu_.try_lock()) {
      do {
        if (give_up()) return false;
      } while (!mu_.try_lock_for(kGiveUpPoll));
    }
    Entered();
    return true;
  }
  // Leaves once for every Enter that returned true.
  void Leave();
  // Whether this thread is inside.
  bool InsideOnThisThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  bool EnterAgain();
  void Entered();

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::timed_mutex mu_;
  // The thread inside; written only by it, so that it alone can find its own id here.
  std::atomic<std::thread::id> owner_{};
  // Its entries; touched only by the thread inside.
  int depth_ = 0;
};

}  // namespace jsengine
