#include "kuv/script/script_task_queue.h"

#include <limits>
#include <optional>
#include <utility>

#include "util/worker_pool.h"

namespace kuv {

namespace {

// Enough threads stay for the usual handful of busy scripts; more are started while
// every thread waits (a task may wait for the engine's lock) and leave when idle.
constexpr std::size_t kMinScriptWorkers = 2;
constexpr std::size_t kMaxScriptWorkers = 256;
// How many brief tasks a thread that runs a task of an idle queue in place also runs of
// what follows: that thread is usually an I/O thread, lent out meanwhile.
constexpr std::size_t kTasksRunHere = 8;

}  // namespace

util::WorkerPool& ScriptWorkerPool() {
  // Never destroyed, see the header.
  static auto& pool = *new util::WorkerPool(kMinScriptWorkers, kMaxScriptWorkers);
  return pool;
}

ScriptTaskQueue::ScriptTaskQueue(util::WorkerPool& pool) : pool_(pool) {}

std::shared_ptr<ScriptTaskQueue> ScriptTaskQueue::New(util::WorkerPool& pool) {
  return std::shared_ptr<ScriptTaskQueue>(new ScriptTaskQueue(pool));
}

std::shared_ptr<ScriptTaskQueue> ScriptTaskQueue::New() { return New(ScriptWorkerPool()); }

void ScriptTaskQueue::Post(std::function<void()> task) { Add(Task{std::move(task), false}); }

void ScriptTaskQueue::PostBrief(std::function<void()> task) { Add(Task{std::move(task), true}); }

void ScriptTaskQueue::Add(Task task) {
  std::optional<std::deque<Task>> dropped;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (draining_) {
      // The thread that drains may be held for good by the task it runs (a script stuck
      // inside an engine builtin), and drops nothing until it returns. Only a stop seen
      // already counts here, so that an ordinary post pays no check of the script.
      if (!dropping_) return;
      dropped.emplace().swap(tasks_);
    } else {
      draining_ = true;
    }
  }
  if (dropped) {
    DropOnPool(std::move(*dropped));
    return;
  }
  HandOn();
}

void ScriptTaskQueue::DropIfStopped() {
  // Made only when there is something to drop: a deque allocates as it is made.
  std::optional<std::deque<Task>> dropped;
  {
    std::lock_guard lock(mu_);
    // Seen once, the stop counts for every later post. An idle queue has nothing queued,
    // and one that drains drops what it finds itself, unless its task never returns.
    if (!DroppingLocked() || !draining_ || tasks_.empty()) return;
    dropped.emplace().swap(tasks_);
  }
  DropOnPool(std::move(*dropped));
}

void ScriptTaskQueue::DropOnPool(std::deque<Task> dropped) {
  pool_.Post([self = shared_from_this(), batch = std::make_shared<std::deque<Task>>(std::move(
                                             dropped))] { self->Dropped(std::move(*batch)); });
}

void ScriptTaskQueue::HandOn() {
  pool_.Post([self = shared_from_this()] { self->Drain(); });
}

void ScriptTaskQueue::DropWhenStopped(Stopped stopped, OnDropped on_dropped) {
  std::lock_guard lock(mu_);
  stopped_ = std::move(stopped);
  on_dropped_ = std::move(on_dropped);
}

bool ScriptTaskQueue::DroppingLocked() {
  // The check reads two flags of the isolate; it holds no lock of its own.
  if (!dropping_ && stopped_ && stopped_()) dropping_ = true;
  return dropping_;
}

void ScriptTaskQueue::Dropped(std::deque<Task> dropped) {
  const std::size_t count = dropped.size();
  dropped.clear();
  OnDropped tell;
  {
    std::lock_guard lock(mu_);
    if (told_dropped_) return;
    told_dropped_ = true;
    tell = on_dropped_;
  }
  if (tell) tell(count);
}

bool ScriptTaskQueue::RunHereIfIdle(const std::function<void()>& task, const Hold& hold) {
  {
    std::lock_guard lock(mu_);
    // A stopped script's task is the pool's to drop.
    if (draining_ || !tasks_.empty() || DroppingLocked()) return false;
    draining_ = true;
  }
  // Tasks posted meanwhile stay in order behind it, on this thread or on the pool. Only
  // brief ones run here: any other task may wait (on the engine's lock, for one), and
  // this thread is usually an I/O thread, so the first of them, and all after it, go to
  // the pool.
  std::size_t ran = 0;
  Drained drained = Drained::kAtLimit;
  try {
    hold([&] {
      task();
      drained = DrainHere(kTasksRunHere, true, ran);
    });
  } catch (...) {
    HandOn();
    throw;
  }
  if (drained != Drained::kIdle) HandOn();
  return true;
}

ScriptTaskQueue::Drained ScriptTaskQueue::DrainHere(std::size_t limit, bool brief_only,
                                                    std::size_t& ran) {
  for (;; ++ran) {
    std::function<void()> task;
    // Made only when there is something to drop: a deque allocates as it is made.
    std::optional<std::deque<Task>> dropped;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) {
        draining_ = false;
        return Drained::kIdle;
      }
      if (ran == limit) return Drained::kAtLimit;
      if (DroppingLocked()) {
        // Dropping may wait for the isolate: never on a thread that runs tasks in place.
        if (brief_only) return Drained::kAtOtherTask;
        dropped.emplace().swap(tasks_);
      } else {
        if (brief_only && !tasks_.front().brief) return Drained::kAtOtherTask;
        task = std::move(tasks_.front().run);
        tasks_.pop_front();
      }
    }
    if (dropped) {
      Dropped(std::move(*dropped));
      continue;
    }
    task();
  }
}

void ScriptTaskQueue::Drain() {
  std::size_t ran = 0;
  DrainHere(std::numeric_limits<std::size_t>::max(), false, ran);
}

}  // namespace kuv
