// One engine instance in which scripts run. Every operation on the isolate, or on
// anything made in it, holds the isolate's lock for reading; only Dispose writes, so it
// waits for the operations in flight and those that come later find the null isolate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "jsengine/entry_turnstile.h"
#include "jsengine/fwd.h"
#include "jsengine/reader_writer_lock.h"
#include "jsengine/run_clock.h"
#include "jsengine/v8_types.h"
#include "util/error.h"

namespace jsengine {

namespace internal {
class HostFunctionRecords;
// The engine's report of a reached heap limit, passed on to the isolate's wrapper.
void OnHeapLimit(V8IsolatePtr ptr);
// Has the engine collect all garbage of every live isolate now, as under memory
// pressure, and frees the host function records of the functions it freed; for tests
// and benchmarks that count what a run of scripts leaves behind. Not from a script.
void CollectGarbageEverywhere();
}  // namespace internal

// Told once when an isolate's heap reached its limit: on the thread whose allocation
// reached it, inside the engine's garbage collection, while that thread may hold any of
// the caller's locks. It must not call into the isolate, wait or take a lock that a
// script's thread may hold: hand the work to a task of its own.
using HeapLimitHandler = std::function<void(std::weak_ptr<Isolate>)>;

struct IsolateOptions {
  // The most the isolate's heap may hold, in bytes; 0 keeps the engine's own sizing.
  // Either limit, once reached, stops the isolate's scripts for good (see
  // HeapLimitReached) instead of ending the process.
  size_t heap_limit = 0;
  // How far past heap_limit the heap may grow while the stopped script unwinds (a
  // builtin that grows a table or fills an array finishes its step first); past it the
  // engine ends the process. 0: kV8DefaultUnwindRoomFactor times the limit.
  size_t unwind_room = 0;
  // May be empty.
  HeapLimitHandler on_heap_limit;
  // Should the engine still end the process for want of memory in this isolate, it
  // writes `oom_record` to this file first (created or truncated), once per process.
  // Empty: no record.
  std::string oom_record_path;
  std::string oom_record;
};

class Isolate : public std::enable_shared_from_this<Isolate> {
 public:
  Isolate(V8IsolatePtr ptr, V8AllocatorPtr allocator, HeapLimitHandler on_heap_limit = {},
          std::unique_ptr<V8RunClock> run_clock = nullptr);
  ~Isolate();
  Isolate(const Isolate&) = delete;
  Isolate& operator=(const Isolate&) = delete;

  // Disposes the engine isolate. New calls into it fail at once from the start, as on
  // a disposed isolate; the scripts of calls in flight are stopped, as often as needed,
  // until every one has returned. Must not be called from a script of this isolate (a
  // host callback), which would wait for its own call. Values, contexts and scripts of
  // the isolate are disposed first; wrappers released later free their own cells.
  void Dispose();
  // As Dispose, but waits at most `patience` for the calls in flight. A script stuck
  // inside an engine builtin never looks at a stop request, so its thread may not come
  // back at all: false then, and the isolate stays closed to new calls and stopped, for
  // a later try once its thread has returned. True once disposed.
  bool DisposeIfFree(std::chrono::milliseconds patience);
  // Stops the script running in the isolate, from any thread; false once disposed.
  bool TerminateExecution();
  // Has the isolate look at its heap the next time its script checks for a stop (at
  // once while one runs), from any thread: above its limit, once garbage is collected,
  // the script is stopped as at the limit (HeapLimitReached). The end of each run looks
  // too, unless the run was too short to have allocated that much.
  void RequestHeapCheck();
  // Only inside a host callback: makes the script's call of the host function throw an
  // Error with `message` once the callback returns. The result is undefined.
  util::Result<ValuePtr> ThrowError(std::string_view message);
  // True once the isolate's heap reached its limit. From then on its script is stopped,
  // new calls into it fail at once as on a disposed isolate, and any script a call
  // already in flight would start is stopped too; only Dispose is left to do, and it
  // returns the isolate's memory.
  bool HeapLimitReached() const { return heap_limit_reached_.load(std::memory_order_acquire); }

  // How long the script now running in the isolate has run (the outermost call into
  // it); zero while none runs. Cheap, lock-free and safe from any thread, also after
  // Dispose.
  std::chrono::nanoseconds CurrentRunTime() const;
  // The run now going on, as a watch on another thread measures it: an opaque stamp of
  // its start (0 while none runs) and how long it has run.
  struct Run {
    int64_t stamp = 0;
    std::chrono::nanoseconds elapsed{0};
  };
  Run CurrentRun() const;
  // For a script that went on longer than `limit`: stops it and, as at the heap limit,
  // every later one for good; new calls fail at once as on a disposed isolate. The
  // stopped calls' exceptions name the limit. Safe from any thread.
  void StopAtRunTimeLimit(std::chrono::nanoseconds limit);
  // The same for the run that CurrentRun stamped `stamp` only: false, stopping nothing,
  // when that run has ended meanwhile (a new one may have begun, which is not stopped).
  bool StopRunStartedAt(int64_t stamp, std::chrono::nanoseconds limit);
  bool RunTimeLimitReached() const { return run_clock_->StoppedForGood(); }
  // True once Dispose has begun; lock-free, for work queued on the isolate's behalf that
  // would only fail on it.
  bool Disposed() const { return disposed_.load(std::memory_order_acquire); }

 private:
  friend class IsolateReadLock;
  friend util::Result<std::shared_ptr<jsengine::Function>> NewFunction(const IsolatePtr&,
                                                                       const ContextPtr&,
                                                                       HostCallback);
  friend void internal::OnHeapLimit(V8IsolatePtr ptr);
  friend void internal::CollectGarbageEverywhere();

  // On the thread that reached the heap limit: closes the isolate to new calls and tells
  // the handler.
  void ReachedHeapLimit();
  // For a thread that holds the isolate's lock for reading and is about to take the
  // engine's locker: enters the turnstile, waiting while a script of the isolate runs on
  // another thread; false once the isolate was closed (a stop, a disposal) meanwhile.
  bool EnterEngine();

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  ReaderWriterLock mu_;
  // Passed under mu_ (read) and held across the engine's locker.
  EntryTurnstile entry_;
  V8IsolatePtr ptr_;
  V8AllocatorPtr allocator_;
  // Host functions' callback records, kept until the isolate is disposed: a script may
  // call the engine function after the host let its Function go.
  const std::unique_ptr<internal::HostFunctionRecords> host_functions_;
  const HeapLimitHandler on_heap_limit_;
  std::atomic<bool> heap_limit_reached_{false};
  std::atomic<bool> disposed_{false};
  // Given to the engine isolate, which stamps it; outlives it.
  const std::unique_ptr<V8RunClock> run_clock_;
};

// Makes an isolate and registers it until its Dispose.
util::Result<IsolatePtr> NewIsolate(IsolateOptions options = {});

// Holds an isolate's lock for reading (nothing for a missing isolate) and gives its
// engine pointer, null once disposed.
class IsolateReadLock {
 public:
  // When to pass the isolate's turnstile (entry_turnstile.h), which waits while a script
  // of the isolate runs on another thread and gives up once a stop closes the isolate:
  // every call into the engine passes it at once, since the engine's locker it takes next
  // cannot be given up. A release passes it only when it turns out to need the engine
  // (Enter): one that defers itself to a call in flight must not wait for that call.
  enum class OtherRuns { kAwait, kIgnore };
  explicit IsolateReadLock(Isolate& iso, OtherRuns other_runs = OtherRuns::kAwait);
  explicit IsolateReadLock(const IsolatePtr& iso, OtherRuns other_runs = OtherRuns::kAwait)
      : IsolateReadLock(iso.get(), other_runs) {}
  explicit IsolateReadLock(Isolate* iso, OtherRuns other_runs = OtherRuns::kAwait);
  ~IsolateReadLock();
  IsolateReadLock(const IsolateReadLock&) = delete;
  IsolateReadLock& operator=(const IsolateReadLock&) = delete;

  // The engine pointer; with kIgnore, only for what needs no engine locker.
  V8IsolatePtr ptr() const { return ptr_; }
  // Passes the turnstile when not passed yet, and gives the engine pointer, ready for the
  // locker; null when the isolate is gone, or was closed while another thread ran in it.
  V8IsolatePtr Enter();

 private:
  Isolate* iso_;
  V8IsolatePtr ptr_ = nullptr;
  bool entered_ = false;
};

}  // namespace jsengine
