// Takes every thread a worker pool may run, so that what is posted to it next waits:
// the state of a script pool whose threads all wait for the engine's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "util/worker_pool.h"

namespace testsupport {

class PoolBlocker {
 public:
  // Posts one waiting task per thread the pool may run.
  explicit PoolBlocker(util::WorkerPool& pool);
  // Releases the tasks and waits until all have left.
  ~PoolBlocker();
  PoolBlocker(const PoolBlocker&) = delete;
  PoolBlocker& operator=(const PoolBlocker&) = delete;

  // Whether every one of the tasks runs (so every thread of the pool is taken) within
  // `timeout`.
  bool AllTaken(std::chrono::milliseconds timeout);
  // Lets the tasks return.
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t tasks_ = 0;
  std::size_t inside_ = 0;
  std::size_t left_ = 0;
  bool released_ = false;
};

}  // namespace testsupport
