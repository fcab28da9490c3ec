#include "kuv/script/script_task_queue.h"

#include <limits>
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
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (draining_) return;
    draining_ = true;
  }
  HandOn();
}

void ScriptTaskQueue::HandOn() {
  pool_.Post([self = shared_from_this()] { self->Drain(); });
}

bool ScriptTaskQueue::RunHereIfIdle(const std::function<void()>& task, const Hold& hold) {
  {
    std::lock_guard lock(mu_);
    if (draining_ || !tasks_.empty()) return false;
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
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) {
        draining_ = false;
        return Drained::kIdle;
      }
      if (ran == limit) return Drained::kAtLimit;
      if (brief_only && !tasks_.front().brief) return Drained::kAtOtherTask;
      task = std::move(tasks_.front().run);
      tasks_.pop_front();
    }
    task();
  }
}

void ScriptTaskQueue::Drain() {
  std::size_t ran = 0;
  DrainHere(std::numeric_limits<std::size_t>::max(), false, ran);
}

}  // namespace kuv
