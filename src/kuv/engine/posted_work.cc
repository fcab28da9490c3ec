/*
 * Counts work from its hand-over until its end, so that a waiter can block until only its own
 * thread's share is left. Begin and End move the shared count, while a per-thread stack records
 * whose work the thread is inside. Closing sets a flag and leaves the count alone.
 */
#include "kuv/engine/posted_work.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "util/worker_pool.h"

namespace kuv {

namespace {

// The counted work the calling thread is inside, innermost last.
thread_local std::vector<const PostedWork*> t_running;

}  // namespace

std::shared_ptr<PostedWork> PostedWork::New(util::WorkerPool& pool) {
  return std::shared_ptr<PostedWork>(new PostedWork(pool));
}

bool PostedWork::Post(std::function<void()> task) {
  // Counted before the hand-over: a pool thread may reach End before the post returns, and the
  // unsigned count would wrap below zero.
  Begin();
  const bool posted = pool_.Post([self = shared_from_this(), task = std::move(task)]() mutable {
    t_running.push_back(self.get());
    task();
    // What the task held goes before the work counts as ended.
    task = nullptr;
    t_running.pop_back();
    self->End();
  });
  if (!posted) End();
  return posted;
}

PostedWork::Running::Running(std::shared_ptr<PostedWork> work) : work_(std::move(work)) {
  work_->Begin();
  t_running.push_back(work_.get());
}

PostedWork::Running::~Running() {
  t_running.pop_back();
  work_->End();
}

void PostedWork::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool PostedWork::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool PostedWork::WaitEnded(std::chrono::milliseconds limit) {
  const std::size_t own = RunningOnThisThread();
  std::unique_lock lock(mu_);
  // With two counted and one of them this thread's, `own` is 1: the other's End ends the wait.
  return ended_.wait_for(lock, limit, [&] { return counted_ <= own; });
}

void PostedWork::Begin() {
  std::lock_guard lock(mu_);
  ++counted_;
}

void PostedWork::End() {
  std::lock_guard lock(mu_);
  --counted_;
  ended_.notify_all();
}

std::size_t PostedWork::RunningOnThisThread() const {
  // Nested work of one object counts once per level.
  return static_cast<std::size_t>(std::count(t_running.begin(), t_running.end(), this));
}

}  // namespace kuv
