// The work an engine hands to the shared script pool (update checks, disables after a
// stop at a limit, and what its scripts' modules hand it: engine_work.h), counted from
// the moment it is posted until it returns, so that the engine's disposal can wait for
// what is still under way and keep what starts later from touching anything. Work an
// engine runs on a caller's thread (an update check made on a route's thread) is counted
// the same way while it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "kuv/script/engine_work.h"

namespace util {
class WorkerPool;
}  // namespace util

namespace kuv {

class PostedWork : public IEngineWork, public std::enable_shared_from_this<PostedWork> {
 public:
  // Posts to `pool`, which must outlive every task posted here.
  static std::shared_ptr<PostedWork> New(util::WorkerPool& pool);

  PostedWork(const PostedWork&) = delete;
  PostedWork& operator=(const PostedWork&) = delete;

  // Runs `task` on the pool, counted until it returns; a task that starts after Close
  // still runs, and must look at `closed()` before it touches its engine. False (the
  // task dropped uncalled) when the pool takes no more tasks.
  bool Post(std::function<void()> task) override;

  // Counts the calling thread's own work as running for as long as it lives.
  class Running {
   public:
    explicit Running(std::shared_ptr<PostedWork> work);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    const std::shared_ptr<PostedWork> work_;
  };

  // From now on the work that starts finds `closed()`; nothing is refused.
  void Close();
  bool closed() const override;

  // Waits until none of the counted work runs, for `limit` at most, and says whether
  // none does. Work of this object that the calling thread is itself inside (an engine
  // whose last owner lets it go in one of these tasks) is not waited for: it cannot end
  // before the wait does.
  bool WaitEnded(std::chrono::milliseconds limit);

 private:
  explicit PostedWork(util::WorkerPool& pool) : pool_(pool) {}

  void Begin();
  void End();
  // How much of the counted work the calling thread is inside.
  std::size_t RunningOnThisThread() const;

  util::WorkerPool& pool_;
  // Leaf lock: taken alone, nothing is called under it.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::size_t counted_ = 0;
  bool closed_ = false;
};

}  // namespace kuv
