#include "kuv/engine/execution_stopper.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <utility>

#include "jsengine/isolate.h"
#include "kuv/engine/engine_timers.h"

namespace kuv {

struct ExecutionStopper::State : std::enable_shared_from_this<State> {
  State(Isolates isolates, std::chrono::milliseconds interval)
      : isolates(std::move(isolates)), interval(interval), timer(EngineTimers()) {}

  void Arm(std::chrono::milliseconds delay) {
    timer.expires_after(delay);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->Round();
    });
  }

  // On the timer thread.
  void Round() {
    {
      // Held across the terminations so that none happens after the owner has let go.
      std::lock_guard lock(mu);
      if (!active) return;
      for (const jsengine::IsolatePtr& isolate : isolates()) {
        if (isolate) isolate->TerminateExecution();
      }
    }
    Arm(interval);
  }

  const Isolates isolates;
  const std::chrono::milliseconds interval;
  boost::asio::steady_timer timer;  // touched on the timer thread only, after the start
  std::mutex mu;                    // guards `active`; taken before any isolate's lock
  bool active = true;
};

ExecutionStopper::ExecutionStopper(Isolates isolates, std::chrono::milliseconds first,
                                   std::chrono::milliseconds interval)
    : state_(std::make_shared<State>(std::move(isolates), interval)) {
  boost::asio::post(EngineTimers(), [state = state_, first] { state->Arm(first); });
}

ExecutionStopper::~ExecutionStopper() {
  {
    std::lock_guard lock(state_->mu);
    state_->active = false;
  }
  boost::asio::post(EngineTimers(), [state = state_] { state->timer.cancel(); });
}

}  // namespace kuv
