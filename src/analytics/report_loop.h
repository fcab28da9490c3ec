// The one background thread of the service: it reports at every tick and whenever a
// report is asked for between ticks. Requests that arrive while one is waiting are
// folded into it, since a single report takes everything queued by then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace analytics {

class ReportLoop {
 public:
  ReportLoop(std::chrono::milliseconds interval, std::function<void()> report);
  // Stop().
  ~ReportLoop();
  ReportLoop(const ReportLoop&) = delete;
  ReportLoop& operator=(const ReportLoop&) = delete;

  // Asks for a report soon, without waiting for it.
  void RequestReport();
  // Ends the loop: a report under way is finished, one only asked for is dropped (the
  // caller reports last itself). Returns once the thread has ended; safe to call again,
  // but not from two threads at once nor from inside a report.
  void Stop();

 private:
  void Run(std::stop_token stop);

  const std::chrono::milliseconds interval_;
  const std::function<void()> report_;
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool requested_ = false;
  // Last: started once everything above exists, joined before it goes away.
  std::jthread thread_;
};

}  // namespace analytics
