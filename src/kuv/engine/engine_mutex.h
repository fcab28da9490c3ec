// The engine's one lock. It is not re-entrant: code that runs under it (scripts and
// their listeners) must reach the engine from a task of its own. Taking it again on the
// thread that holds it would wait for itself for ever, so that mistake aborts the
// process with a clear message instead.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace kuv {

class EngineMutex {
 public:
  EngineMutex() = default;
  EngineMutex(const EngineMutex&) = delete;
  EngineMutex& operator=(const EngineMutex&) = delete;

  void lock();
  bool try_lock_for(std::chrono::milliseconds timeout);
  void unlock();

  // True on the thread that holds the lock.
  bool HeldByThisThread() const;

 private:
  // Aborts when the calling thread holds the lock already.
  void CheckNotHeld() const;

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::timed_mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace kuv
