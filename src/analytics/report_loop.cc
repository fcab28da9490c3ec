/*
 * A flag under the mutex carries requests to the thread, which sleeps until the flag, a stop or
 * the next tick wakes it, then runs the callback with the mutex released.
 */
#include "analytics/report_loop.h"

#include <utility>

namespace analytics {

ReportLoop::ReportLoop(std::chrono::milliseconds interval, std::function<void()> report)
    : interval_(interval),
      report_(std::move(report)),
      thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

ReportLoop::~ReportLoop() { Stop(); }

void ReportLoop::RequestReport() {
  {
    const std::lock_guard lock(mu_);
    requested_ = true;
  }
  wake_.notify_one();
}

void ReportLoop::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void ReportLoop::Run(std::stop_token stop) {
  auto next_tick = std::chrono::steady_clock::now() + interval_;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    wake_.wait_until(lock, stop, next_tick, [this] { return requested_; });
    if (stop.stop_requested()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      // A report that ran past a tick does not make ticks pile up behind it.
      next_tick += interval_;
      // With a 30 s interval and a tick due at 30 s, waking at 95 s gives 60 s, already past, so
      // the next is 125 s.
      if (next_tick <= now) next_tick = now + interval_;
    } else if (!requested_) {
      continue;
    }
    // Cleared before unlocking, so a request made during the report stays set and brings another.
    requested_ = false;
    lock.unlock();
    report_();
    lock.lock();
  }
}

}  // namespace analytics
