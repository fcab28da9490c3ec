// The installer phase threads, which run detached: one may be stuck in a read or a
// network wait that no stop reaches. Counting them lets shutdown wait a bounded time for
// those that can end, so that none is still running while the process exits.
#pragma once

#include <chrono>

namespace kuv {

class PhaseThreads {
 public:
  // Around the life of each phase thread: Ended is its very last step.
  static void Started();
  static void Ended();
  // Waits until no phase thread runs, or `timeout` passes; true when none runs.
  static bool WaitAllEnded(std::chrono::milliseconds timeout);
};

}  // namespace kuv
