// Isolates: creation and disposal without the locker, termination from any thread, and
// the throw functions that leave an exception pending for the running host callback.
#include <libplatform/libplatform.h>

#include <algorithm>
#include <memory>

#include "jsengine/v8_api.h"
#include "jsengine/v8_array_buffer_allocator.h"
#include "jsengine/v8_internal.h"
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

// What a stopped script may still allocate while it unwinds, each time the limit is
// reached: the stop takes effect only at the script's next check, and a builtin that is
// filling a large array, say, finishes that first. Without it the engine would end the
// process.
constexpr size_t kMinHeapHeadroom = size_t{8} << 20;

size_t HeapHeadroom(size_t initial_heap_limit) {
  return std::max(initial_heap_limit / 4, kMinHeapHeadroom);
}

// The engine's near-heap-limit callback: on the thread that allocates, after a garbage
// collection left the heap at its limit. The isolate's script stops; the limit grows
// past what the heap holds now (a single allocation may have taken it well over the
// old limit) by the headroom, since the engine ends the process when it cannot grow.
size_t OnNearHeapLimit(void* data, size_t current_heap_limit, size_t initial_heap_limit) {
  auto* isolate = static_cast<v8::Isolate*>(data);
  isolate->TerminateExecution();
  HeapGuard* guard = HeapGuardOf(isolate);
  if (guard != nullptr && !guard->reached.exchange(true, std::memory_order_acq_rel) &&
      guard->on_heap_limit != nullptr) {
    guard->on_heap_limit(jsengine::internal::FromIsolate(isolate));
  }
  v8::HeapStatistics heap;
  isolate->GetHeapStatistics(&heap);
  return std::max(current_heap_limit, heap.total_heap_size()) + HeapHeadroom(initial_heap_limit);
}

}  // namespace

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
  }
  v8::Isolate* isolate = v8::Isolate::New(create);
  if (isolate == nullptr) return out;
  // Every isolate gets the callback, so that no script can reach the engine's fatal
  // out-of-memory end, whatever its limit.
  isolate->SetData(jsengine::internal::kHeapGuardSlot, guard.release());
  isolate->AddNearHeapLimitCallback(OnNearHeapLimit, isolate);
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
