// The work one script hands off its own thread: promise settlements and platform sends.
// They run one at a time in the order they were posted, on a shared worker pool, so a
// script's forwarded calls reach the platform in the order it made them and its promises
// settle in order, without a thread per task.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace util {
class WorkerPool;
}  // namespace util

namespace kuv {

class ScriptTaskQueue : public std::enable_shared_from_this<ScriptTaskQueue> {
 public:
  // Posts to `pool`, which must outlive every task posted here. The queue does not own
  // it: the last owner of a pool must never be one of the pool's own threads.
  static std::shared_ptr<ScriptTaskQueue> New(util::WorkerPool& pool);
  // On the process-wide pool of script tasks.
  static std::shared_ptr<ScriptTaskQueue> New();

  ScriptTaskQueue(const ScriptTaskQueue&) = delete;
  ScriptTaskQueue& operator=(const ScriptTaskQueue&) = delete;

  // Queues `task` behind every task posted before it. A task posted from a task of this
  // queue runs after the current one returns. Tasks must hold what they use themselves:
  // the queue keeps only itself alive while it has work.
  void Post(std::function<void()> task);
  // Runs `task` on this thread when the queue is idle, then a few of the tasks it
  // posts (a script's next forwarded send, say), and hands any left to the pool; false,
  // running nothing, when the queue has work of its own.
  bool RunHereIfIdle(const std::function<void()>& task);

 private:
  explicit ScriptTaskQueue(util::WorkerPool& pool);

  // Runs queued tasks on a pool thread until none is left.
  void Drain();
  // Runs at most `limit` queued tasks here; true when the queue is then idle.
  bool DrainHere(std::size_t limit);

  util::WorkerPool& pool_;
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;  // guards the fields below; never held while a task runs
  std::deque<std::function<void()>> tasks_;
  bool draining_ = false;
};

// The pool that runs every script's tasks. It lives until the process ends: a task may
// still wait on a script or the network when the process exits, and must not hold up
// the exit by being joined from a static destructor.
util::WorkerPool& ScriptWorkerPool();

}  // namespace kuv
