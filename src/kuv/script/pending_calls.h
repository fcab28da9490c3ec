// The calls of one extension's scripts that wait for their answer: each holds its
// promise, its arguments and a task until it is settled, outside the isolate's heap
// limit, so a script that calls in a loop without waiting must meet a bound.
#pragma once

#include <atomic>
#include <cstddef>

namespace kuv {

class PendingCalls {
 public:
  // A pending call holds about half a kilobyte, more with large arguments: this many
  // are far more than a script awaits at once (a Promise.all over every open tab) and
  // hold a few megabytes, where a loop that never waits reached millions of them and
  // more than a gigabyte within the run limit.
  static constexpr std::size_t kMaxPendingCalls = 10000;

  // Takes a place for one more call; false, taking nothing, while kMaxPendingCalls are
  // pending.
  bool TryAcquire() {
    std::size_t count = count_.load(std::memory_order_relaxed);
    do {
      if (count >= kMaxPendingCalls) return false;
    } while (!count_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
    if (refusing_.load(std::memory_order_relaxed)) {
      refusing_.store(false, std::memory_order_relaxed);
    }
    return true;
  }
  // Gives back the place of a call that was answered or dropped.
  void Release() { count_.fetch_sub(1, std::memory_order_relaxed); }

  // Whether a refusal is the first since a call was last let in: only that one is
  // logged, so that a script calling in a loop does not fill the log.
  bool FirstRefusal() { return !refusing_.exchange(true, std::memory_order_relaxed); }

  std::size_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> refusing_{false};
};

}  // namespace kuv
