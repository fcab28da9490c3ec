#include "kuv/engine/timer_rounds.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <utility>

#include "kuv/engine/engine_timers.h"

namespace kuv {

struct TimerRounds::State : std::enable_shared_from_this<State> {
  State(std::function<void()> round, std::chrono::milliseconds interval)
      : round(std::move(round)), interval(interval), timer(EngineTimers()) {}

  void Arm(std::chrono::milliseconds delay) {
    timer.expires_after(delay);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->Round();
    });
  }

  // On the timer thread.
  void Round() {
    {
      // Held across the round so that none runs after the owner has let go.
      std::lock_guard lock(mu);
      if (!active) return;
      round();
    }
    Arm(interval);
  }

  const std::function<void()> round;
  const std::chrono::milliseconds interval;
  boost::asio::steady_timer timer;  // touched on the timer thread only, after the start
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu;  // guards `active`; taken before whatever a round takes
  bool active = true;
};

TimerRounds::TimerRounds(std::function<void()> round, std::chrono::milliseconds first,
                         std::chrono::milliseconds interval)
    : state_(std::make_shared<State>(std::move(round), interval)) {
  boost::asio::post(EngineTimers(), [state = state_, first] { state->Arm(first); });
}

TimerRounds::~TimerRounds() {
  {
    std::lock_guard lock(state_->mu);
    state_->active = false;
  }
  boost::asio::post(EngineTimers(), [state = state_] { state->timer.cancel(); });
}

}  // namespace kuv
