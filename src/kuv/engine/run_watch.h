// Stops runs of script that never return. At each round, on the engine's timer thread,
// a watched isolate whose current run (top-level code, a listener, a timer callback, a
// promise reaction: whatever entered it last from outside) has gone on for longer than
// the limit is stopped for good, and its extension is named so that it can be disabled.
// The runs themselves only stamp their start (jsengine/run_clock.h): the watch costs
// them no timer of their own. Each round also has every watched isolate look at its heap
// at its next check (jsengine::Isolate::RequestHeapCheck), for a run that holds more
// than its limit without allocating again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jsengine/fwd.h"
#include "kuv/engine/timer_rounds.h"

namespace kuv {

class RunWatch {
 public:
  // The isolates to watch at that moment, by extension id; called on the timer thread.
  using Watched = std::function<std::vector<std::pair<std::string, jsengine::IsolatePtr>>()>;
  // Told on the timer thread once per stopped isolate; it must only post.
  using OnStopped =
      std::function<void(const std::string& extension_id, std::weak_ptr<jsengine::Isolate>)>;

  RunWatch(Watched watched, std::chrono::milliseconds limit, OnStopped on_stopped);

  // How often the runs are looked at: a tenth of the limit, so that a run is stopped
  // at most that much past it.
  static std::chrono::milliseconds CheckInterval(std::chrono::milliseconds limit);

 private:
  TimerRounds rounds_;
};

}  // namespace kuv
