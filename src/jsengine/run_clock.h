// What the binding keeps of the script running in one isolate, so that a watch on
// another thread can tell a run that never returns and stop it. The owner of the
// isolate keeps it for longer than the engine isolate lives; the binding stamps it at
// the outermost entry into the isolate and clears it on the way out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

struct V8RunClock {
  // Stands in started_ns once a watch stopped the run it measured: the run's end leaves
  // it there, and the next run's start sees it and stops.
  static constexpr int64_t kStoppedRun = -1;

  // steady_clock nanoseconds at the start of the outermost call into the isolate that is
  // in progress; 0 while none is; kStoppedRun for good once a watch stopped a run. One
  // clock read and one compare-and-set per run: a nested call (a host function calling
  // back in) belongs to the run around it.
  std::atomic<int64_t> started_ns{0};
  // Calls into the isolate in progress, and the stamp of the outermost one; touched only
  // by the thread holding its locker.
  int depth = 0;
  int64_t stamp = 0;
  // Set for good once a run went on too long: every later call stops its script at once.
  std::atomic<bool> stopped{false};
  // The run limit that stopped it, in nanoseconds; set before `stopped`, by the first
  // stop only. 0 when the stop named none.
  std::atomic<int64_t> limit_ns{0};

  bool StoppedForGood() const {
    return stopped.load(std::memory_order_acquire) ||
           started_ns.load(std::memory_order_acquire) == kStoppedRun;
  }

  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};
