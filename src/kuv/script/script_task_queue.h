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

  // What a thread running tasks in place holds the script's engine with, across
  // several tasks: calls `work` inside the hold.
  using Hold = std::function<void(const std::function<void()>& work)>;

  // Queues `task` behind every task posted before it. A task posted from a task of this
  // queue runs after the current one returns. Tasks must hold what they use themselves:
  // the queue keeps only itself alive while it has work.
  void Post(std::function<void()> task);
  // The same for a brief task: one that only calls the script's engine and hands bytes
  // to the network, never waiting on anything else (a forwarded call's send). Run in
  // place, it shares the engine hold of the task before it.
  void PostBrief(std::function<void()> task);
  // Runs `task` (a brief one) on this thread when the queue is idle, inside `hold`
  // together with up to a few of the brief tasks posted right behind it, and hands the
  // rest to the pool from the first task that is not brief on: this thread may be one
  // that must not wait. False, running nothing, when the queue has work of its own.
  bool RunHereIfIdle(const std::function<void()>& task, const Hold& hold);

  // How the queue tells that its script was stopped for good (its isolate stopped at a
  // limit, or disposed), and whom it tells what it dropped then; set once, before the
  // first task is posted. From then on no task runs: those queued, and any posted later
  // (an answer that comes after), are dropped unrun on the pool (dropping one may
  // release script handles, which waits for the isolate), and the first batch's count
  // is told, once: nothing is run or logged per task. This holds while a task that
  // never returns (a script stuck inside an engine builtin) keeps the queue's drain too:
  // what waits behind it lets go of what it holds (a platform request's reply).
  using Stopped = std::function<bool()>;
  using OnDropped = std::function<void(std::size_t dropped)>;
  void DropWhenStopped(Stopped stopped, OnDropped on_dropped);
  // Told when the script is stopped or gone (its disposal): drops what is queued now,
  // should a task that does not return keep the drain (otherwise the drain drops it),
  // and from then on every task as it is posted.
  void DropIfStopped();

 private:
  explicit ScriptTaskQueue(util::WorkerPool& pool);

  struct Task {
    std::function<void()> run;
    bool brief = false;
  };
  enum class Drained { kIdle, kAtLimit, kAtOtherTask };

  void Add(Task task);
  // Leaves the queued tasks to a pool thread.
  void HandOn();
  // Runs queued tasks on a pool thread until none is left.
  void Drain();
  // Runs queued tasks here, counting them in `ran`, until the queue is idle, `ran`
  // reaches `limit` or (with `brief_only`) the next task is not a brief one.
  Drained DrainHere(std::size_t limit, bool brief_only, std::size_t& ran);
  // Under mu_: whether the script was stopped or is gone; once true, true for good.
  bool DroppingLocked();
  // Destroys `dropped` (outside mu_) and tells the first count.
  void Dropped(std::deque<Task> dropped);
  // Drops `dropped` on a pool thread, never on the caller's (an I/O thread, a holder
  // of the engine's lock).
  void DropOnPool(std::deque<Task> dropped);

  util::WorkerPool& pool_;
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;  // guards the fields below; never held while a task runs
  std::deque<Task> tasks_;
  bool draining_ = false;
  bool dropping_ = false;
  bool told_dropped_ = false;
  Stopped stopped_;
  OnDropped on_dropped_;
};

// The pool that runs every script's tasks. It lives until the process ends: a task may
// still wait on a script or the network when the process exits, and must not hold up
// the exit by being joined from a static destructor.
util::WorkerPool& ScriptWorkerPool();

}  // namespace kuv
