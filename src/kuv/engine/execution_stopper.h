// Stops the scripts of some isolates while an engine step waits for them: a script in
// an endless loop must not keep the engine's lock, a teardown or shutdown from ever
// finishing. While a stopper lives it terminates execution on its isolates, first after
// `first` and then every `interval`, on the engine's timer thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "jsengine/fwd.h"
#include "kuv/engine/timer_rounds.h"

namespace kuv {

class ExecutionStopper {
 public:
  // Called on the timer thread at each round; gives the isolates to stop at that moment.
  using Isolates = std::function<std::vector<jsengine::IsolatePtr>()>;

  ExecutionStopper(Isolates isolates, std::chrono::milliseconds first,
                   std::chrono::milliseconds interval);
  // Once it is destroyed, the stopper terminates nothing any more.

 private:
  TimerRounds rounds_;
};

}  // namespace kuv
