// The record of what a call's try-catch caught.
#include <cstdlib>

#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

namespace jsengine::internal {

namespace {

// A terminated script leaves no message of its own: the isolate's limits tell why.
void SetTerminationCause(v8::Isolate* isolate, V8Exception& out) {
  // The heap limit is tested first, so it is the cause reported when both limits were hit. When
  // neither was, as for a stop asked for by other means, cause and limit keep the zeros the record
  // started with.
  if (const HeapGuard* guard = HeapGuardOf(isolate);
      guard != nullptr && guard->reached.load(std::memory_order_acquire)) {
    out.termination_cause = V8TerminationCause_kHeapLimit;
    out.termination_limit = static_cast<int64_t>(guard->heap_limit);
  } else if (const V8RunClock* clock = RunClockOf(isolate);
             clock != nullptr && clock->stopped.load(std::memory_order_acquire)) {
    out.termination_cause = V8TerminationCause_kRunTimeLimit;
    out.termination_limit = clock->limit_ns.load(std::memory_order_acquire);
  }
}

}  // namespace

// Must run while the try-catch is still alive, since everything is read from it. With nothing
// caught the record stays zeroed; otherwise the caller owns its strings and stack and releases
// them through v8_exceptionDispose.
V8Exception v8_exceptionNew(v8::Isolate* isolate, const v8::TryCatch& try_catch) {
  V8Exception out{};
  if (isolate == nullptr || !try_catch.HasCaught()) return out;
  out.has_terminated = try_catch.HasTerminated();
  out.can_continue = try_catch.CanContinue();
  if (out.has_terminated) SetTerminationCause(isolate, out);
  out.exception = v8_stringNew(isolate, try_catch.Exception());
  v8::Local<v8::Message> message = try_catch.Message();
  if (!message.IsEmpty()) {
    v8::Local<v8::Context> context = isolate->GetCurrentContext();
    // Looking up the line needs a current context; with none entered, or when the lookup fails,
    // the line stays 0.
    if (!context.IsEmpty()) out.line_number = message->GetLineNumber(context).FromMaybe(0);
    out.message = v8_stringNew(isolate, message->Get());
    // Messages made without a script (JSON parse errors, conversions) have no string
    // resource name; their origin stays empty rather than reading "undefined".
    v8::Local<v8::Value> resource = message->GetScriptResourceName();
    if (!resource.IsEmpty() && resource->IsString()) out.origin = v8_stringNew(isolate, resource);
    out.start_position = message->GetStartPosition();
    out.end_position = message->GetEndPosition();
    out.start_column = message->GetStartColumn();
    out.end_column = message->GetEndColumn();
    v8::Local<v8::StackTrace> trace = message->GetStackTrace();
    if (!trace.IsEmpty()) {
      const int count = trace->GetFrameCount();
      // An empty trace still asks for one slot, because a calloc of zero may return null, which
      // here means that memory ran out. In that case stack_count stays 0 and the rest of the
      // record is still filled.
      out.stack =
          static_cast<V8StackFrame*>(std::calloc(count > 0 ? count : 1, sizeof(V8StackFrame)));
      if (out.stack != nullptr) {
        out.stack_count = count;
        for (int i = 0; i < count; ++i) {
          v8::Local<v8::StackFrame> frame = trace->GetFrame(isolate, i);
          // A skipped frame keeps its zeroed slot and still counts, so slot i always stands for
          // frame i.
          if (frame.IsEmpty()) continue;
          V8StackFrame& slot = out.stack[i];
          slot.origin = v8_stringNew(isolate, frame->GetScriptName());
          slot.function = v8_stringNew(isolate, frame->GetFunctionName());
          // This engine reports frame lines and columns counted from 1 already.
          slot.line_number = frame->GetLineNumber();
          slot.column = frame->GetColumn();
        }
      }
    }
  }
  out.has_caught = true;
  return out;
}

}  // namespace jsengine::internal

extern "C" {

// The record comes by value, so the caller's copy keeps its old pointers and must not be disposed
// of again. The frames' strings go before the array that holds their pointers.
void v8_exceptionDispose(V8Exception exception) {
  if (exception.stack != nullptr) {
    for (int i = 0; i < exception.stack_count; ++i) {
      v8_stringDispose(exception.stack[i].function);
      v8_stringDispose(exception.stack[i].origin);
    }
    std::free(exception.stack);
  }
  v8_stringDispose(exception.exception);
  v8_stringDispose(exception.message);
  v8_stringDispose(exception.origin);
}

}  // extern "C"
