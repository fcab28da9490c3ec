// Isolates: creation and disposal without the locker, termination from any thread, and
// the throw functions that leave an exception pending for the running host callback.
#include <libplatform/libplatform.h>

#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"
#include "jsengine/v8_platform.h"

using jsengine::internal::CallScope;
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

}  // namespace

extern "C" {

V8IsolateOut v8_isolateNew(void) {
  V8IsolateOut out{};
  v8::ArrayBuffer::Allocator* allocator = v8::ArrayBuffer::Allocator::NewDefaultAllocator();
  if (allocator == nullptr) return out;
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = allocator;
  out.allocator = reinterpret_cast<V8AllocatorPtr>(allocator);
  out.ptr = reinterpret_cast<V8IsolatePtr>(v8::Isolate::New(params));
  return out;
}

void v8_isolateDispose(V8IsolatePtr isolate, V8AllocatorPtr allocator) {
  if (isolate != nullptr) {
    // The platform keeps a task runner per isolate; it must forget this one before the
    // address can be reused by a later isolate.
    if (v8::Platform* platform = jsengine::internal::CurrentPlatform()) {
      v8::platform::NotifyIsolateShutdown(platform, ToIsolate(isolate));
    }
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

}  // extern "C"
