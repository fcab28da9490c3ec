#include "jsengine/isolate.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "jsengine/engine_access.h"
#include "jsengine/host_call.h"
#include "jsengine/host_function_record.h"
#include "jsengine/isolate_hold.h"
#include "jsengine/isolate_registry.h"
#include "jsengine/v8_api.h"
#include "jsengine/value.h"

namespace jsengine {

namespace {

// How often a disposal repeats its stop request while calls are still in flight: a call
// that began before the isolate was closed may start a script after the last request.
constexpr std::chrono::milliseconds kDisposeStopInterval{10};

}  // namespace

Isolate::Isolate(V8IsolatePtr ptr, V8AllocatorPtr allocator, HeapLimitHandler on_heap_limit,
                 std::unique_ptr<V8RunClock> run_clock)
    : ptr_(ptr),
      allocator_(allocator),
      host_functions_(std::make_unique<internal::HostFunctionRecords>()),
      on_heap_limit_(std::move(on_heap_limit)),
      run_clock_(run_clock ? std::move(run_clock) : std::make_unique<V8RunClock>()) {}

Isolate::~Isolate() { Dispose(); }

void Isolate::Dispose() {
  while (!DisposeIfFree(std::chrono::hours(1))) {
  }
}

bool Isolate::DisposeIfFree(std::chrono::milliseconds patience) {
  // The routes of live host functions hold this wrapper; freeing them below must not
  // destroy it while it is still being disposed (null when called by the destructor).
  const IsolatePtr keep_alive = weak_from_this().lock();
  std::vector<std::unique_ptr<internal::HostFunctionRecord>> records;
  disposed_.store(true, std::memory_order_release);
  {
    // New calls fail at once from here on (a platform event, a promise settlement), so
    // that none can start a script after the last stop request; the calls in flight are
    // stopped until they have all returned, or until the patience is spent.
    mu_.close_to_new_readers();
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (mu_.try_lock_for(std::clamp(left, std::chrono::milliseconds(0), kDisposeStopInterval)))
        break;
      TerminateExecution();
      if (left <= std::chrono::milliseconds(0)) return false;
    }
    std::unique_lock<ReaderWriterLock> guard(mu_, std::adopt_lock);
    if (ptr_ == nullptr && allocator_ == nullptr) return true;
    const V8IsolatePtr ptr = std::exchange(ptr_, nullptr);
    v8_isolateDispose(ptr, std::exchange(allocator_, nullptr));
    records = host_functions_->TakeAll();
    // Last: the registry may hold the last other reference to this wrapper, and the
    // caller's reference keeps it alive until Dispose returns.
    DeleteIsolate(ptr);
  }
  records.clear();
  return true;
}

bool Isolate::TerminateExecution() {
  // A disposer may be waiting for the very script this stops, so do not queue behind it.
  mu_.lock_shared_ignoring_waiting_writers();
  const bool stopped = v8_isolateTerminateExecution(ptr_);
  mu_.unlock_shared();
  return stopped;
}

void Isolate::RequestHeapCheck() {
  // Never waits: neither for a disposer nor for the script.
  mu_.lock_shared_ignoring_waiting_writers();
  v8_isolateRequestHeapCheck(ptr_);
  mu_.unlock_shared();
}

util::Result<ValuePtr> Isolate::ThrowError(std::string_view message) {
  ReadLock lock(mu_);
  const std::string text = internal::CText(message);
  V8ValueOut out = v8_isolateThrowError(ptr_, text.c_str());
  if (util::Error err = internal::CheckOut(out, ptr_, v8_valueDispose, "throw error")) return err;
  return internal::CreateValue(shared_from_this(), out.ptr);
}

std::chrono::nanoseconds Isolate::CurrentRunTime() const { return CurrentRun().elapsed; }

Isolate::Run Isolate::CurrentRun() const {
  const int64_t started = run_clock_->started_ns.load(std::memory_order_acquire);
  if (started <= 0) return Run{};
  return Run{
      .stamp = started,
      .elapsed = std::chrono::nanoseconds(std::max<int64_t>(V8RunClock::Now() - started, 0))};
}

bool Isolate::StopRunStartedAt(int64_t stamp, std::chrono::nanoseconds limit) {
  if (stamp <= 0) return false;
  // Only while that very run goes on: its end, or a new run's start, would have
  // changed the stamp first. From the mark on, every later run stops at its start.
  int64_t expected = stamp;
  if (!run_clock_->started_ns.compare_exchange_strong(expected, V8RunClock::kStoppedRun,
                                                      std::memory_order_acq_rel)) {
    return false;
  }
  StopAtRunTimeLimit(limit);
  return true;
}

void Isolate::StopAtRunTimeLimit(std::chrono::nanoseconds limit) {
  // The limit before the mark, so that whoever sees the mark sees the limit; only the
  // first stop's counts.
  int64_t unset = 0;
  run_clock_->limit_ns.compare_exchange_strong(unset, limit.count(), std::memory_order_acq_rel);
  // First the mark, which every later entry into the isolate renews as a stop on its
  // own thread, then the stop of what runs now.
  if (run_clock_->stopped.exchange(true, std::memory_order_acq_rel)) return;
  mu_.close_to_new_readers();
  TerminateExecution();
}

bool Isolate::EnterEngine() {
  // A script that runs on another thread holds the turnstile for as long as it runs, and
  // every stop (the run limit, the heap limit, a disposal) closes the isolate to new
  // calls: a call waiting for a stuck script gives up at its stop.
  return entry_.Enter([this] { return mu_.closed(); });
}

void Isolate::ReachedHeapLimit() {
  if (heap_limit_reached_.exchange(true, std::memory_order_acq_rel)) return;
  // Calls already in flight (this thread's among them) may finish: the engine stops any
  // script they would start. Dispose takes the same path later.
  mu_.close_to_new_readers();
  if (on_heap_limit_) on_heap_limit_(weak_from_this());
}

namespace internal {

void OnHeapLimit(V8IsolatePtr ptr) {
  // The registry keeps the wrapper alive: its Dispose cannot remove it while this
  // thread, inside a call on the isolate, holds the isolate's lock for reading.
  if (const IsolatePtr iso = FindIsolate(ptr)) iso->ReachedHeapLimit();
}

void CollectGarbageEverywhere() {
  for (const IsolatePtr& iso : RegisteredIsolates()) {
    const IsolateReadLock lock(iso);
    if (lock.ptr() == nullptr) continue;
    v8_isolateCollectGarbage(lock.ptr());
    ReclaimCutRoutes(lock.ptr(), iso->host_functions_.get());
  }
}

}  // namespace internal

util::Result<IsolatePtr> NewIsolate(IsolateOptions options) {
  auto run_clock = std::make_unique<V8RunClock>();
  const V8IsolateParams params{
      .heap_limit = options.heap_limit,
      .unwind_room = options.unwind_room,
      .on_heap_limit = internal::OnHeapLimit,
      .oom_record_path = options.oom_record_path.c_str(),
      .oom_record = options.oom_record.c_str(),
      .run_clock = run_clock.get(),
  };
  V8IsolateOut out = v8_isolateNew(&params);
  if (out.ptr == nullptr || out.allocator == nullptr) {
    v8_isolateDispose(out.ptr, out.allocator);
    return util::NewError("v8: failed to create a new isolate");
  }
  return CreateIsolate(out.ptr, out.allocator, std::move(options.on_heap_limit),
                       std::move(run_clock));
}

IsolateReadLock::IsolateReadLock(Isolate& iso, OtherRuns other_runs)
    : IsolateReadLock(&iso, other_runs) {}

IsolateReadLock::IsolateReadLock(Isolate* iso, OtherRuns other_runs) : iso_(iso) {
  if (iso_ == nullptr) return;
  // A disposal under way refuses new calls: they see the isolate as already gone.
  if (!iso_->mu_.lock_shared_unless_closed()) {
    iso_ = nullptr;
    return;
  }
  ptr_ = iso_->ptr_;
  if (other_runs == OtherRuns::kAwait && Enter() == nullptr && ptr_ != nullptr) {
    iso_->mu_.unlock_shared();
    iso_ = nullptr;
    ptr_ = nullptr;
  }
}

V8IsolatePtr IsolateReadLock::Enter() {
  if (ptr_ == nullptr || entered_) return ptr_;
  entered_ = iso_->EnterEngine();
  return entered_ ? ptr_ : nullptr;
}

IsolateReadLock::~IsolateReadLock() {
  if (iso_ == nullptr) return;
  if (entered_) iso_->entry_.Leave();
  iso_->mu_.unlock_shared();
}

void WithIsolateHeld(const IsolatePtr& iso, const std::function<void()>& work) {
  const IsolateReadLock lock(iso);
  if (lock.ptr() == nullptr) {
    work();
    return;
  }
  struct Call {
    const std::function<void()>* work;
  } call{&work};
  internal::WithEngineLocker(
      lock.ptr(), [](void* arg) { (*static_cast<Call*>(arg)->work)(); }, &call);
}

}  // namespace jsengine
