// What the binding keeps of the script running in one isolate, so that a watch on
// another thread can tell a run that never returns and stop it. The owner of the
// isolate keeps it for longer than the engine isolate lives; the binding stamps it at
// the outermost entry into the isolate and clears it on the way out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

struct V8RunClock {
  // steady_clock nanoseconds at the start of the outermost call into the isolate that is
  // in progress; 0 while none is. One clock read and one store per run: a nested call
  // (a host function calling back in) belongs to the run around it.
  std::atomic<int64_t> started_ns{0};
  // Calls into the isolate in progress; touched only by the thread holding its locker.
  int depth = 0;
  // Set for good once a run went on too long: every later call stops its script at once.
  std::atomic<bool> stopped{false};
  // The run limit that stopped it, in nanoseconds; set before `stopped`, by the first
  // stop only. 0 when the stop named none.
  std::atomic<int64_t> limit_ns{0};

  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};
