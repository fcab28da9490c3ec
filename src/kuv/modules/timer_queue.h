// The one timer queue of the process: every script timer waits on it, so a thousand
// timers cost one thread. Its thread only counts time and hands due timers on; script
// code never runs there, so a busy or stuck script cannot hold up another's timers.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>

namespace kuv {

class TimerQueue {
 public:
  // The queue lives until the process ends: a timer may still be pending when the
  // process exits, and the thread must not be joined from a static destructor.
  static TimerQueue& Shared();

  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Timers made on this context, and every operation on them, belong to the queue's
  // thread: reach them through `boost::asio::post(io(), ...)`.
  boost::asio::io_context& io() { return io_; }

  // `now + delay`, saturated at the clock's end instead of wrapping round into the past.
  static std::chrono::steady_clock::time_point Deadline(std::chrono::steady_clock::time_point now,
                                                        std::chrono::nanoseconds delay);

 private:
  TimerQueue();

  boost::asio::io_context io_{1};
};

}  // namespace kuv
