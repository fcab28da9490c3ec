#include "support/pool_blocker.h"

namespace testsupport {

PoolBlocker::PoolBlocker(util::WorkerPool& pool) {
  for (std::size_t i = 0; i < pool.max_threads(); ++i) {
    const bool posted = pool.Post([this] {
      std::unique_lock lock(mu_);
      ++inside_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      ++left_;
      changed_.notify_all();
    });
    if (posted) ++tasks_;
  }
}

PoolBlocker::~PoolBlocker() {
  Release();
  std::unique_lock lock(mu_);
  // A task still queued (the pool was busy with others) runs and leaves at once.
  changed_.wait(lock, [this] { return left_ == tasks_; });
}

bool PoolBlocker::AllTaken(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [this] { return inside_ == tasks_; });
}

void PoolBlocker::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  changed_.notify_all();
}

}  // namespace testsupport
