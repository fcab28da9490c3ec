// Isolates: creation and disposal without the locker, termination from any thread, and
// the throw functions that leave an exception pending for the running host callback.
#include <libplatform/libplatform.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "jsengine/v8_api.h"
#include "jsengine/v8_array_buffer_allocator.h"
#include "jsengine/v8_internal.h"
#include "jsengine/v8_oom_record.h"
#include "jsengine/v8_platform.h"

using jsengine::internal::CallScope;
using jsengine::internal::HeapGuard;
using jsengine::internal::HeapGuardOf;
using jsengine::internal::NewCell;
using jsengine::internal::ToIsolate;

namespace {

v8::ArrayBuffer::Allocator* ToAllocator(V8AllocatorPtr allocator) {
  return reinterpret_cast<v8::ArrayBuffer::Allocator*>(allocator);
}

// Throws `exception` with no try-catch of our own, so it stays pending for the script
// that called the host function; the record reports nothing caught.
V8ValueOut ThrowPending(CallScope& scope, v8::Local<v8::Value> exception) {
  V8ValueOut out{};
  out.ptr = NewCell(scope.isolate(), scope.isolate()->ThrowException(exception));
  return out;
}

// What a stopped script may still allocate while it unwinds, each time the engine asks:
// the stop takes effect only at the script's next check, and a builtin that is growing
// a table or filling a large array finishes that step first. Such a step allocates one
// backing store, up to twice what the heap holds (a hash table or an array that doubles),
// and the engine asks again only when that allocation has failed; too little room here
// and the engine ends the process. Room that is not used costs nothing.
constexpr size_t kMinHeapHeadroom = size_t{8} << 20;

size_t RaisedHeapLimit(size_t current_heap_limit, size_t heap_size, size_t ceiling) {
  const size_t held = std::max(current_heap_limit, heap_size);
  const size_t wanted = held + std::max(2 * held, kMinHeapHeadroom);
  // At the ceiling the limit stays, and the engine ends the process: the out-of-memory
  // handler leaves its record.
  return std::max(current_heap_limit, std::min(wanted, ceiling));
}

// Stops the isolate's script for good, at its heap limit, and tells the host once.
void StopAtHeapLimit(v8::Isolate* isolate, HeapGuard* guard) {
  isolate->TerminateExecution();
  if (guard != nullptr && !guard->reached.exchange(true, std::memory_order_acq_rel) &&
      guard->on_heap_limit != nullptr) {
    guard->on_heap_limit(jsengine::internal::FromIsolate(isolate));
  }
}

// The engine's near-heap-limit callback: on the thread that allocates, after a garbage
// collection left the heap at its limit or a large allocation failed under it. The
// isolate's script stops, and the limit grows so that it can unwind.
size_t OnNearHeapLimit(void* data, size_t current_heap_limit, size_t /*initial_heap_limit*/) {
  auto* isolate = static_cast<v8::Isolate*>(data);
  HeapGuard* guard = HeapGuardOf(isolate);
  StopAtHeapLimit(isolate, guard);
  v8::HeapStatistics heap;
  isolate->GetHeapStatistics(&heap);
  const size_t ceiling = guard != nullptr ? guard->ceiling : current_heap_limit;
  return RaisedHeapLimit(current_heap_limit, heap.total_heap_size(), ceiling);
}

// The engine looks at the heap limit only when it collects garbage or an allocation
// fails, and one large allocation (a string flattened, a parsed document) may pass the
// limit without either: were the script then to stay idle, its memory would stay held.
// So the heap is also looked at after a run, and on the host's request while one runs;
// what is above the limit once garbage is collected is stopped as at the limit.
void StopIfHeapAboveLimit(v8::Isolate* isolate, HeapGuard* guard) {
  if (guard->reached.load(std::memory_order_acquire)) return;
  const auto above_limit = [&] {
    v8::HeapStatistics heap;
    isolate->GetHeapStatistics(&heap);
    return heap.used_heap_size() > guard->heap_limit;
  };
  // Garbage not collected yet counts as used: only what a full collection keeps is held.
  if (!above_limit()) return;
  isolate->LowMemoryNotification();
  if (above_limit()) StopAtHeapLimit(isolate, guard);
}

// The host's request, on the thread that runs the isolate's script, at its next check.
void CheckHeapNow(v8::Isolate* isolate, void* /*data*/) {
  HeapGuard* guard = HeapGuardOf(isolate);
  if (guard == nullptr) return;
  guard->heap_check_requested.store(false, std::memory_order_release);
  if (guard->heap_limit > 0) StopIfHeapAboveLimit(isolate, guard);
}

}  // namespace

namespace jsengine::internal {

// Bytes a nanosecond that no thread writes faster: a run shorter than the heap limit
// divided by this cannot have put that much on the heap (the engine writes every object
// it allocates), and is not looked at, so that short runs pay one clock read.
constexpr int64_t kFastestWriteBytesPerNs = 32;

void CheckHeapAfterRun(v8::Isolate* isolate, int64_t started_ns) {
  HeapGuard* guard = HeapGuardOf(isolate);
  if (guard == nullptr || guard->heap_limit == 0) return;
  const auto shortest = static_cast<int64_t>(guard->heap_limit) / kFastestWriteBytesPerNs;
  if (V8RunClock::Now() - started_ns < shortest) return;
  const v8::Isolate::Scope entered(isolate);
  const v8::HandleScope handles(isolate);
  StopIfHeapAboveLimit(isolate, guard);
}

}  // namespace jsengine::internal

namespace {

// Leaves the record of the isolate this thread runs, once per process, just before the
// engine ends the process. No allocation and no lock: the heap may be exhausted and the
// thread may hold anything.
std::atomic<bool> g_end_recorded{false};

void RecordCurrentIsolate() {
  v8::Isolate* isolate = v8::Isolate::TryGetCurrent();
  if (isolate == nullptr) return;
  const HeapGuard* guard = HeapGuardOf(isolate);
  if (guard == nullptr || guard->oom_record_path.empty()) return;
  if (g_end_recorded.exchange(true, std::memory_order_acq_rel)) return;
  jsengine::internal::WriteOomRecord(guard->oom_record_path.c_str(), guard->oom_record.data(),
                                     guard->oom_record.size());
}

void OnOutOfMemory(const char* /*location*/, bool /*is_heap_oom*/) { RecordCurrentIsolate(); }

void WriteToStandardError(const char* text) {
  if (text == nullptr) return;
  size_t size = std::strlen(text);
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<size_t>(n);
  }
}

// The engine's fatal error handler (a failed API check, an invalid size): the engine
// hands the end of the process to it, so after the record it ends the process as the
// engine would have.
void OnFatalError(const char* location, const char* message) {
  RecordCurrentIsolate();
  WriteToStandardError("\n#\n# Fatal error in ");
  WriteToStandardError(location);
  WriteToStandardError("\n# ");
  WriteToStandardError(message);
  WriteToStandardError("\n#\n");
  std::abort();
}

}  // namespace

namespace jsengine::internal {

void RecordIsolateBeforeFatalEnd() { RecordCurrentIsolate(); }

}  // namespace jsengine::internal

extern "C" {

V8IsolateOut v8_isolateNew(const V8IsolateParams* params) {
  V8IsolateOut out{};
  v8::ArrayBuffer::Allocator* allocator =
      jsengine::internal::NewArrayBufferAllocator(params != nullptr ? params->heap_limit : 0)
          .release();
  if (allocator == nullptr) return out;
  out.allocator = reinterpret_cast<V8AllocatorPtr>(allocator);
  v8::Isolate::CreateParams create;
  create.array_buffer_allocator = allocator;
  auto guard = std::make_unique<HeapGuard>();
  if (params != nullptr) {
    if (params->heap_limit > 0) {
      create.constraints.ConfigureDefaultsFromHeapSize(0, params->heap_limit);
    }
    guard->on_heap_limit = params->on_heap_limit;
    guard->heap_limit = params->heap_limit;
    if (params->oom_record_path != nullptr) guard->oom_record_path = params->oom_record_path;
    if (params->oom_record != nullptr) guard->oom_record = params->oom_record;
  }
  v8::Isolate* isolate = v8::Isolate::New(create);
  if (isolate == nullptr) return out;
  v8::HeapStatistics heap;
  isolate->GetHeapStatistics(&heap);
  const size_t room = params != nullptr && params->unwind_room > 0
                          ? params->unwind_room
                          : kV8DefaultUnwindRoomFactor * heap.heap_size_limit();
  guard->ceiling = heap.heap_size_limit() + room;
  // Every isolate gets the callback, so that no script can reach the engine's fatal
  // out-of-memory end, whatever its limit, within the room it has to unwind.
  isolate->SetData(jsengine::internal::kHeapGuardSlot, guard.release());
  isolate->AddNearHeapLimitCallback(OnNearHeapLimit, isolate);
  isolate->SetOOMErrorHandler(OnOutOfMemory);
  isolate->SetFatalErrorHandler(OnFatalError);
  if (params != nullptr && params->run_clock != nullptr) {
    isolate->SetData(jsengine::internal::kRunClockSlot, params->run_clock);
  }
  out.ptr = jsengine::internal::FromIsolate(isolate);
  return out;
}

void v8_isolateDispose(V8IsolatePtr isolate, V8AllocatorPtr allocator) {
  if (isolate != nullptr) {
    // The platform keeps a task runner per isolate; it must forget this one before the
    // address can be reused by a later isolate.
    if (v8::Platform* platform = jsengine::internal::CurrentPlatform()) {
      v8::platform::NotifyIsolateShutdown(platform, ToIsolate(isolate));
    }
    const std::unique_ptr<HeapGuard> guard(HeapGuardOf(ToIsolate(isolate)));
    ToIsolate(isolate)->Dispose();
  }
  delete ToAllocator(allocator);
}

bool v8_isolateTerminateExecution(V8IsolatePtr isolate) {
  if (isolate == nullptr) return false;
  ToIsolate(isolate)->TerminateExecution();
  return true;
}

bool v8_isolateRequestHeapCheck(V8IsolatePtr isolate) {
  if (isolate == nullptr) return false;
  HeapGuard* guard = HeapGuardOf(ToIsolate(isolate));
  if (guard == nullptr || guard->heap_limit == 0) return false;
  // One request at a time: an idle isolate keeps it until it runs again.
  if (guard->heap_check_requested.exchange(true, std::memory_order_acq_rel)) return true;
  ToIsolate(isolate)->RequestInterrupt(CheckHeapNow, nullptr);
  return true;
}

bool v8_isolateIsExecutionTerminating(V8IsolatePtr isolate) {
  if (isolate == nullptr) return false;
  return ToIsolate(isolate)->IsExecutionTerminating();
}

bool v8_isolateIsInUse(V8IsolatePtr isolate) {
  if (isolate == nullptr) return false;
  return ToIsolate(isolate)->IsInUse();
}

void v8_isolateSetCaptureStackTraceForUncaughtExceptions(V8IsolatePtr isolate, bool capture,
                                                         int frame_limit) {
  if (isolate == nullptr) return;
  ToIsolate(isolate)->SetCaptureStackTraceForUncaughtExceptions(capture, frame_limit,
                                                                v8::StackTrace::kOverview);
}

V8ValueOut v8_isolateThrowException(V8IsolatePtr isolate, V8ValuePtr value) {
  if (isolate == nullptr || value == nullptr) return V8ValueOut{};
  CallScope scope(ToIsolate(isolate), /*with_try_catch=*/false);
  v8::Local<v8::Value> exception = scope.Local<v8::Value>(value);
  if (exception.IsEmpty()) exception = v8::Undefined(scope.isolate());
  return ThrowPending(scope, exception);
}

V8ValueOut v8_isolateThrowError(V8IsolatePtr isolate, const char* message) {
  if (isolate == nullptr || message == nullptr) return V8ValueOut{};
  CallScope scope(ToIsolate(isolate), /*with_try_catch=*/false);
  v8::Local<v8::String> text;
  if (!jsengine::internal::v8_stringNewUtf8(scope.isolate(), message).ToLocal(&text)) {
    return V8ValueOut{};
  }
  return ThrowPending(scope, v8::Exception::Error(text));
}

void v8_isolateCollectGarbage(V8IsolatePtr isolate) {
  if (isolate == nullptr) return;
  CallScope scope(ToIsolate(isolate), /*with_try_catch=*/false);
  scope.isolate()->LowMemoryNotification();
}

}  // extern "C"
