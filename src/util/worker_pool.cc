#include "util/worker_pool.h"

#include <utility>

namespace util {

namespace {

// The pool whose loop runs on this thread, if any.
thread_local const WorkerPool* t_current_pool = nullptr;

}  // namespace

WorkerPool::WorkerPool(std::size_t min_threads, std::size_t max_threads,
                       std::chrono::milliseconds idle_exit)
    : min_threads_(min_threads == 0 ? 1 : min_threads),
      max_threads_(max_threads < min_threads_ ? min_threads_ : max_threads),
      idle_exit_(idle_exit) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < min_threads_; ++i) StartWorkerLocked();
}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  if (idle_ < tasks_.size() && live_ < max_threads_) {
    JoinFinishedLocked();
    StartWorkerLocked();
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::Shutdown() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
  }
  // Threads may still be started by tasks that are running, so join until none is left.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (workers_.empty()) return;
      workers.splice(workers.end(), workers_);
      // Those that have left are joined below, not by the threads still running.
      left_ = 0;
    }
    for (Worker& worker : workers) {
      if (worker.thread.joinable()) worker.thread.join();
    }
    workers.clear();
  }
}

bool WorkerPool::RunsOnThisThread() const { return t_current_pool == this; }

std::size_t WorkerPool::HeldThreads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void RunOffOwnThreads(std::function<void()> task) {
  // Never destroyed: a teardown may still run when the process exits.
  static WorkerPool& pool = *new WorkerPool(1, 64);
  pool.Post(std::move(task));
}

void WorkerPool::StartWorkerLocked() {
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  ++live_;
  self->thread = std::thread([this, self] { Loop(self); });
}

void WorkerPool::JoinFinishedLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      // The thread has left its loop and touches nothing of the pool any more.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  // Any other thread that has left is Shutdown's to join.
  left_ = 0;
}

void WorkerPool::Loop(std::list<Worker>::iterator self) {
  t_current_pool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    // A thread that left is joined here, so that none is left unjoined when the pool
    // lives as long as the process and no later post would join it.
    if (left_ > 0) JoinFinishedLocked();
    ++idle_;
    const bool woken = wake_.wait_for(lock, idle_exit_,
                                      [this] { return stopping_ || !tasks_.empty() || left_ > 0; });
    --idle_;
    if (left_ > 0) continue;
    if (!woken && live_ > min_threads_) break;
    if (tasks_.empty()) {
      if (stopping_) break;
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task held is released outside the lock
    lock.lock();
  }
  --live_;
  ++left_;
  self->finished = true;
  // Wakes a thread that waits for work to join this one.
  wake_.notify_one();
}

}  // namespace util
