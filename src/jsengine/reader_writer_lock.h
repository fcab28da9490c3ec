// The isolate's reader-writer lock. A thread that already reads may read again even
// while a writer waits: a host callback re-enters the binding on the thread of the call
// that runs its script, and that outer call holds the lock for reading. Holds are
// counted per thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace jsengine {

class ReaderWriterLock {
 public:
  ReaderWriterLock() = default;
  ReaderWriterLock(const ReaderWriterLock&) = delete;
  ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

  // Waits while a writer holds the lock, and also while one waits unless this thread
  // already reads.
  void lock_shared();
  // Waits only while a writer holds the lock: for calls that must get through to stop a
  // script that a waiting writer is itself waiting for.
  void lock_shared_ignoring_waiting_writers();
  // As `lock_shared`, but once `close_to_new_readers` was called a thread that does not
  // already read gets false at once, holding nothing.
  bool lock_shared_unless_closed();
  void unlock_shared();
  void lock();
  // Waits at most `timeout` for the lock; false, holding nothing, when it did not come.
  bool try_lock_for(std::chrono::milliseconds timeout);
  void unlock();
  // From now on only threads that already read get in again (`lock_shared_unless_closed`).
  void close_to_new_readers();
  bool closed();
  // This thread's read holds of the lock: more than one when a hold is nested in another.
  int ThreadReadHolds() { return ThreadHolds(); }

 private:
  // This thread's read holds of this lock (kept in a small per-thread table).
  int& ThreadHolds();
  // Takes one more hold when this thread already reads; false when it does not.
  bool ReadAgain();
  void AddReader(bool wait_for_waiting_writers);

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;
  std::condition_variable changed_;
  int readers_ = 0;  // threads that read, not holds
  int writers_waiting_ = 0;
  bool writer_ = false;
  bool closed_ = false;
};

// Holds a lock for reading for one scope.
class ReadLock {
 public:
  explicit ReadLock(ReaderWriterLock& lock) : lock_(lock) { lock_.lock_shared(); }
  ~ReadLock() { lock_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  ReaderWriterLock& lock_;
};

}  // namespace jsengine
