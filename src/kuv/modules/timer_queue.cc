#include "kuv/modules/timer_queue.h"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace kuv {

TimerQueue& TimerQueue::Shared() {
  // Never destroyed, see the header.
  static TimerQueue& queue = *new TimerQueue();
  return queue;
}

TimerQueue::TimerQueue() {
  std::thread([this] {
    auto work = boost::asio::make_work_guard(io_);
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler must not end the thread every timer of the process waits on.
      }
    }
  }).detach();
}

std::chrono::steady_clock::time_point TimerQueue::Deadline(
    std::chrono::steady_clock::time_point now, std::chrono::nanoseconds delay) {
  using Clock = std::chrono::steady_clock;
  if (delay <= Clock::duration::zero()) return now;
  const Clock::duration room = Clock::time_point::max() - now;
  if (std::chrono::duration_cast<Clock::duration>(delay) >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(delay);
}

}  // namespace kuv
