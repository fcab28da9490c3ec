// The engine's one lock. It is not re-entrant: code that runs for its holder (scripts and
// their listeners, on a thread the holder waits for) must reach the engine from a task of
// its own. Taking it again there would wait for itself until the script is stopped, so
// that mistake aborts the process with a clear message instead.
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

  // True on the thread that holds the lock, and on a thread that runs script code for
  // that thread while it waits (see ActingFor).
  bool HeldByThisThread() const;

  // For its scope, this thread runs code for `holder`, which waits for it: taking a lock
  // that `holder` holds counts as taking it again, and aborts as that does.
  class ActingFor {
   public:
    explicit ActingFor(std::thread::id holder);
    ~ActingFor();
    ActingFor(const ActingFor&) = delete;
    ActingFor& operator=(const ActingFor&) = delete;

   private:
    const std::thread::id previous_;
  };

 private:
  // Aborts when the calling thread holds the lock already.
  void CheckNotHeld() const;

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::timed_mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace kuv
