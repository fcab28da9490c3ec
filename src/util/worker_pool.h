// The threads that run request handlers, so that the I/O threads never wait on a
// handler. The pool grows when every thread is busy (a handler may wait for the engine
// or the network for a long time, and one connection must never hold up another), and
// the extra threads leave again after a spell of idleness; one that leaves is joined by
// the next thread of the pool that waits for work (a thread cannot join itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace util {

class WorkerPool {
 public:
  // `min_threads` stay for the life of the pool; at most `max_threads` run at once.
  WorkerPool(std::size_t min_threads, std::size_t max_threads,
             std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  // Runs the tasks already queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task. After `Shutdown` the task is dropped without running, and false is
  // returned so that a caller holding work for it can let that go too.
  bool Post(std::function<void()> task);
  // Stops taking tasks, lets the queued ones finish and joins the threads. Must not be
  // called from a task of this pool (see `RunsOnThisThread`).
  void Shutdown();
  // True on one of this pool's threads.
  bool RunsOnThisThread() const;
  // The most threads that run at once.
  std::size_t max_threads() const { return max_threads_; }
  // The threads started and not yet joined: those that run, and those that have left
  // and wait for a thread of the pool to join them.
  std::size_t HeldThreads() const;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };

  void Loop(std::list<Worker>::iterator self);
  void StartWorkerLocked();
  void JoinFinishedLocked();

  const std::size_t min_threads_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::list<Worker> workers_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  // Threads that have left and are not yet joined.
  std::size_t left_ = 0;
  bool stopping_ = false;
};

// Runs `task` on a thread that belongs to no pool or server of this process. An owner
// of threads whose last reference is let go on one of its own threads hands its
// teardown here, since a thread cannot join itself. The pool lives as long as the
// process; its extra threads leave when idle and are joined then.
void RunOffOwnThreads(std::function<void()> task);

}  // namespace util
