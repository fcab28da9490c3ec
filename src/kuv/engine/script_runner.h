// Runs script code for a holder of the engine's lock (top-level code, lifecycle
// listeners, a module's load into a running script) on a thread of its own, which the
// holder waits for with a bound. A stop is only a request: a script stuck inside an
// engine builtin that never looks at it (a search or a sort over a huge array-like)
// would keep the holder, and with it every engine operation, for good. So the holder
// waits only until the run has ended, or has been stopped (the run limit, the heap
// limit) and not come back within a grace; it then leaves the run behind, as it leaves a
// stuck timer callback, and goes on. A thread left behind ends when its run returns, or
// with the process; the others are kept for the next run, so that an ordinary enable
// pays a hand-over and no thread start.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "jsengine/fwd.h"

namespace kuv {

class ScriptRunner {
 public:
  // Runs longer than `run_limit` are stopped by the engine's run watch; a stopped run
  // gets `stopped_grace` to come back, `end_grace` once the engine's end has begun.
  ScriptRunner(std::chrono::milliseconds run_limit, std::chrono::milliseconds stopped_grace,
               std::chrono::milliseconds end_grace);
  // Ends the waiting threads; those left behind are not waited for.
  ~ScriptRunner();
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Runs `work`, calls into `isolate` that may run its scripts, on a runner thread and
  // waits for it. True once it has ended; false when it was left behind: `isolate` was
  // stopped for good meanwhile and the run did not return within the grace. Should the
  // run watch miss a run past the limit and the grace, this stops it itself. `work` must
  // hold everything it uses (by shared_ptr) and change nothing its caller keeps using: a
  // run left behind may return much later, or never.
  bool Run(const jsengine::IsolatePtr& isolate, std::function<void()> work);

  // The engine's end has begun, and stops every script from `stop_at` on. From then on,
  // a run waited for (now or later, from any thread) that is still going `end_grace`
  // after that stop (or after its own start, when it began later) is stopped as at the
  // run limit and left behind: the end, which must fit the process's exit deadline,
  // never waits for a script that ignores its stop for longer.
  void EndFrom(std::chrono::steady_clock::time_point stop_at);

 private:
  struct Worker;
  struct Idle;

  // An idle runner thread, or a new one.
  Idle Take();
  // Waits for the worker's run as Run says; true when it ended. Without an isolate there
  // is no script to stop, and the wait is for the end.
  bool AwaitRun(Worker& worker, jsengine::Isolate* isolate) const;

  const std::chrono::milliseconds run_limit_;
  const std::chrono::milliseconds stopped_grace_;
  const std::chrono::milliseconds end_grace_;
  // When the engine's end stops the scripts; the farthest future until it begins.
  std::atomic<std::chrono::steady_clock::time_point> end_stop_at_{
      std::chrono::steady_clock::time_point::max()};
  // Leaf lock: guards idle_ only.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;
  std::vector<Idle> idle_;
};

}  // namespace kuv
