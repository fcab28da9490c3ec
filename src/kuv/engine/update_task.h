// The periodic update check of one extension. Every extension's task is a timer on the
// engine's one timer thread; a due check is asked for from a task of the engine's on the
// script worker pool (never on the timer thread, which must not be where the engine is
// let go). The engine runs the check itself on a task of its own and tells the task when
// it has ended, so the checks of several extensions wait for their servers side by side,
// and neither the timer thread nor a pool thread waits for any.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kuv {

class PostedWork;

struct UpdateTaskSettings {
  // How often the task looks whether a check is due.
  std::chrono::milliseconds tick{60'000};
  // A check is due when the last one is more than this many seconds old.
  int64_t min_age_seconds = 7200;
};

class UpdateTask : public std::enable_shared_from_this<UpdateTask> {
 public:
  // Asks for one check; `finished` is called once it has ended (or never, when the
  // engine was disposed meanwhile).
  using Check = std::function<void(std::function<void()> finished)>;

  // The first look comes one tick after the start. `last_check` is in seconds since the
  // Unix epoch. A due check is asked for from a task of `work`, and none once it is
  // closed.
  static std::shared_ptr<UpdateTask> Start(UpdateTaskSettings settings, int64_t last_check,
                                           std::shared_ptr<PostedWork> work, Check check);

  UpdateTask(const UpdateTask&) = delete;
  UpdateTask& operator=(const UpdateTask&) = delete;

  // Keeps the task's copy of the last check time in step with the extension's state.
  void SetLastCheck(int64_t seconds) { last_check_.store(seconds); }
  // Ends the task without waiting: a check already under way finishes, no other starts.
  void Stop();

 private:
  UpdateTask(UpdateTaskSettings settings, int64_t last_check, std::shared_ptr<PostedWork> work,
             Check check);

  void Arm();
  void OnTick();

  const UpdateTaskSettings settings_;
  const std::shared_ptr<PostedWork> work_;
  const Check check_;
  boost::asio::steady_timer timer_;  // touched on the timer thread only
  std::atomic<int64_t> last_check_;
  std::atomic<bool> stopped_{false};
  // One check at a time: a tick while one runs (a slow download) asks for none.
  std::atomic<bool> checking_{false};
};

// Seconds since the Unix epoch, now.
int64_t UnixNow();

}  // namespace kuv
