// Runs a round of work on the engine's timer thread, first after `first` and then every
// `interval`, for as long as the object lives. The rounds only decide and post: they
// must not block the thread every engine timer shares.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kuv {

class TimerRounds {
 public:
  TimerRounds(std::function<void()> round, std::chrono::milliseconds first,
              std::chrono::milliseconds interval);
  // Once it returns, no round runs any more (one under way is waited for).
  ~TimerRounds();
  TimerRounds(const TimerRounds&) = delete;
  TimerRounds& operator=(const TimerRounds&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kuv
