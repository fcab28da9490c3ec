// The periodic update check of one extension. Every extension's task is a timer on the
// engine's one timer thread; a due check runs as a task of its own on the script worker
// pool, since it takes the engine's lock and downloads, so the checks of several
// extensions wait for their servers side by side and the timer thread waits for none.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kuv {

struct UpdateTaskSettings {
  // How often the task looks whether a check is due.
  std::chrono::milliseconds tick{60'000};
  // A check is due when the last one is more than this many seconds old.
  int64_t min_age_seconds = 7200;
};

class UpdateTask : public std::enable_shared_from_this<UpdateTask> {
 public:
  using Check = std::function<void()>;

  // The first look comes one tick after the start. `last_check` is in seconds since the
  // Unix epoch.
  static std::shared_ptr<UpdateTask> Start(UpdateTaskSettings settings, int64_t last_check,
                                           Check check);

  UpdateTask(const UpdateTask&) = delete;
  UpdateTask& operator=(const UpdateTask&) = delete;

  // Keeps the task's copy of the last check time in step with the extension's state.
  void SetLastCheck(int64_t seconds) { last_check_.store(seconds); }
  // Ends the task without waiting: a check already under way finishes, no other starts.
  void Stop();

 private:
  UpdateTask(UpdateTaskSettings settings, int64_t last_check, Check check);

  void Arm();
  void OnTick();

  const UpdateTaskSettings settings_;
  const Check check_;
  boost::asio::steady_timer timer_;  // touched on the timer thread only
  std::atomic<int64_t> last_check_;
  std::atomic<bool> stopped_{false};
  // One check at a time: a tick while one runs (a slow download) starts none.
  std::atomic<bool> checking_{false};
};

// Seconds since the Unix epoch, now.
int64_t UnixNow();

}  // namespace kuv
