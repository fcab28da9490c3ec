// The launch properties of the process's analytics user and session (the product's
// platform, channel, version and staging flag), asked of the local agent once for both,
// the four questions side by side. The start waits for them a bounded time in all: what
// has come by then goes into the user and the session as they are made, what comes later
// is handed on as it comes, and what fails is logged and left out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "analytics/analytics.h"
#include "sysutil/launch_config.h"
#include "util/logger.h"

namespace control {

class LaunchLookups {
 public:
  // Receives answers that came after TakeAnswered; may be called from several threads
  // at once.
  using Fill = std::function<void(const analytics::Properties& late)>;

  // Asks the four questions, each on a thread of its own.
  LaunchLookups(const sysutil::LaunchConfig& system, std::shared_ptr<util::Logger> logger);
  // Close().
  ~LaunchLookups();
  LaunchLookups(const LaunchLookups&) = delete;
  LaunchLookups& operator=(const LaunchLookups&) = delete;

  // Waits until every question has its answer or its failure, or until `deadline`, and
  // returns the properties answered by then; any answer after this call is late.
  analytics::Properties TakeAnswered(std::chrono::steady_clock::time_point deadline);
  // Hands the late answers to `fill`: those that came since TakeAnswered at once, on this
  // thread; each later one on its question's thread as it comes.
  void FillLate(Fill fill);
  // Cancels the questions still out and joins their threads: nothing is handed on or
  // logged afterwards. Not from `fill`.
  void Close();

 private:
  struct Question;
  void Ask(const Question& question);

  const sysutil::LaunchConfig system_;
  const std::shared_ptr<util::Logger> logger_;
  std::stop_source stop_;

  // Leaf lock: `fill` and the logger are called with it let go.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;
  std::condition_variable settled_;
  std::size_t unsettled_ = 0;
  bool taken_ = false;
  bool closed_ = false;
  analytics::Properties answered_;
  analytics::Properties late_;
  Fill fill_;

  // Last: they end before what they use.
  std::vector<std::thread> threads_;
};

}  // namespace control
