/*
 * Repeats a timer wait on the timer thread and hands a due check to the worker pool. Start posts
 * Arm there, and Arm and OnTick then take turns until Stop. The pending handlers hold the task by
 * shared_ptr, so it outlives a caller that drops it, and atomics carry its changing state between
 * threads.
 */
#include "kuv/engine/update_task.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "kuv/engine/engine_timers.h"
#include "kuv/engine/posted_work.h"

namespace kuv {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

UpdateTask::UpdateTask(UpdateTaskSettings settings, int64_t last_check,
                       std::shared_ptr<PostedWork> work, Check check)
    : settings_(settings),
      work_(std::move(work)),
      check_(std::move(check)),
      timer_(EngineTimers()),
      last_check_(last_check) {}

std::shared_ptr<UpdateTask> UpdateTask::Start(UpdateTaskSettings settings, int64_t last_check,
                                              std::shared_ptr<PostedWork> work, Check check) {
  std::shared_ptr<UpdateTask> task(
      new UpdateTask(settings, last_check, std::move(work), std::move(check)));
  boost::asio::post(EngineTimers(), [task] { task->Arm(); });
  return task;
}

void UpdateTask::Stop() {
  stopped_.store(true);
  boost::asio::post(EngineTimers(), [self = shared_from_this()] { self->timer_.cancel(); });
}

void UpdateTask::Arm() {
  if (stopped_.load()) return;
  timer_.expires_after(settings_.tick);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->stopped_.load()) return;
    self->OnTick();
    self->Arm();
  });
}

void UpdateTask::OnTick() {
  // With the default of 7200, an age of 7200 seconds is not yet due and 7201 is.
  if (UnixNow() - last_check_.load() <= settings_.min_age_seconds) return;
  if (checking_.exchange(true)) return;
  const bool posted = work_->Post([self = shared_from_this()] {
    // Stop may have come while this waited in the queue. `finished` is never handed out on this
    // path, so the flag is cleared here.
    if (self->stopped_.load() || self->work_->closed()) {
      self->checking_.store(false);
      return;
    }
    self->check_([self] { self->checking_.store(false); });
  });
  // A refused post leaves no callback to clear the flag, and every later tick would return early.
  if (!posted) checking_.store(false);
}

}  // namespace kuv
