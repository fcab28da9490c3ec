#include "kuv/script/script_task_queue.h"

#include <utility>

#include "http/worker_pool.h"

namespace kuv {

namespace {

// Enough threads stay for the usual handful of busy scripts; more are started while
// every thread waits (a task may wait for the engine's lock) and leave when idle.
constexpr std::size_t kMinScriptWorkers = 2;
constexpr std::size_t kMaxScriptWorkers = 256;

}  // namespace

http::WorkerPool& ScriptWorkerPool() {
  // Never destroyed, see the header.
  static auto& pool = *new http::WorkerPool(kMinScriptWorkers, kMaxScriptWorkers);
  return pool;
}

ScriptTaskQueue::ScriptTaskQueue(http::WorkerPool& pool) : pool_(pool) {}

std::shared_ptr<ScriptTaskQueue> ScriptTaskQueue::New(http::WorkerPool& pool) {
  return std::shared_ptr<ScriptTaskQueue>(new ScriptTaskQueue(pool));
}

std::shared_ptr<ScriptTaskQueue> ScriptTaskQueue::New() { return New(ScriptWorkerPool()); }

void ScriptTaskQueue::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (draining_) return;
    draining_ = true;
  }
  pool_.Post([self = shared_from_this()] { self->Drain(); });
}

void ScriptTaskQueue::Drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) {
        draining_ = false;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace kuv
