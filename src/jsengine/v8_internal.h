// Shared machinery of the flat engine interface: handle cells, the per-call scopes and
// the conversions of engine strings and caught exceptions into records. Only the
// v8_*.cc files include this header.
#pragma once

#include <v8.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include "jsengine/engine_access.h"
#include "jsengine/run_clock.h"
#include "jsengine/v8_api.h"
#include "jsengine/v8_types.h"

struct V8Cell {
  // Persistent (not Global): its destructor never touches the isolate, so a cell whose
  // isolate is gone can still be freed.
  v8::Persistent<v8::Data> handle;
};

namespace jsengine::internal {

inline v8::Isolate* ToIsolate(V8IsolatePtr isolate) {
  return reinterpret_cast<v8::Isolate*>(isolate);
}
inline V8IsolatePtr FromIsolate(v8::Isolate* isolate) {
  return reinterpret_cast<V8IsolatePtr>(isolate);
}

// Script and UnboundScript are not v8::Data in this engine version, but every
// persistent handle has the same one-pointer layout, so one cell type holds them all.
// Each cell is only ever read through one handle type per call, so the pun is benign.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstrict-aliasing"
template <typename T>
v8::Persistent<T>& CellHandle(V8Cell* cell) {
  return *static_cast<v8::Persistent<T>*>(static_cast<void*>(&cell->handle));
}
#pragma GCC diagnostic pop

// A new cell on `value`, or null for an empty handle: an empty result never becomes a
// cell, so the host always sees a missing result as a null pointer.
// Cells made and not yet freed, for `LiveCellCount`.
extern std::atomic<std::size_t> g_live_cells;

template <typename T>
V8Cell* NewCell(v8::Isolate* isolate, v8::Local<T> value) {
  if (value.IsEmpty()) return nullptr;
  g_live_cells.fetch_add(1, std::memory_order_relaxed);
  auto* cell = new V8Cell();
  CellHandle<T>(cell).Reset(isolate, value);
  return cell;
}

template <typename T>
V8Cell* NewCell(v8::Isolate* isolate, v8::MaybeLocal<T> value) {
  v8::Local<T> local;
  return value.ToLocal(&local) ? NewCell(isolate, local) : nullptr;
}

template <typename T>
v8::Local<T> FromCell(v8::Isolate* isolate, V8Cell* cell) {
  if (cell == nullptr) return v8::Local<T>();
  return v8::Local<T>::New(isolate, CellHandle<T>(cell));
}

// Resets and frees a cell under the isolate's locker. A null isolate (disposed) frees
// the cell alone; a null cell: nothing.
void ReleaseCell(V8IsolatePtr isolate, V8Cell* cell);

// What an isolate keeps of its heap limit, in its embedder data slot kHeapGuardSlot;
// made with the isolate and freed after it.
struct HeapGuard {
  V8HeapLimitCallback on_heap_limit = nullptr;
  // The limit the isolate was made with; 0 when it has the engine's own sizing.
  size_t heap_limit = 0;
  // The most the heap limit is raised to while the stopped script unwinds.
  size_t ceiling = 0;
  // Set for good once the limit was reached.
  std::atomic<bool> reached{false};
  // Set while the host's request to look at the heap waits for the isolate to run.
  std::atomic<bool> heap_check_requested{false};
  // Made before the isolate runs anything, so that the out-of-memory handler only reads
  // them.
  std::string oom_record_path;
  std::string oom_record;
};

inline constexpr uint32_t kHeapGuardSlot = 0;

inline HeapGuard* HeapGuardOf(v8::Isolate* isolate) {
  return static_cast<HeapGuard*>(isolate->GetData(kHeapGuardSlot));
}

// Replaces the context's Array.prototype.fill with one that fills long ranges of arrays in
// bounded steps (v8_array_fill.cc).
void InstallSteppedArrayFill(v8::Isolate* isolate, v8::Local<v8::Context> context);

// The run clock an isolate was made with, in its embedder data slot kRunClockSlot; null
// when it was made without one.
inline constexpr uint32_t kRunClockSlot = 1;

inline V8RunClock* RunClockOf(v8::Isolate* isolate) {
  return static_cast<V8RunClock*>(isolate->GetData(kRunClockSlot));
}

// One entry into an isolate, made while this thread holds its locker: the outermost one
// stamps the isolate's run clock, and in an isolate stopped for good, at either limit,
// each one renews the stop on this thread (a stop request lasts only until the stopped
// script has returned).
class RunScope {
 public:
  explicit RunScope(v8::Isolate* isolate);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  v8::Isolate* const isolate_;
  V8RunClock* const clock_;
};

// At the end of an outermost run that began at `started_ns`, with the locker held: the
// engine looks at its heap limit only when it collects garbage or an allocation fails,
// which one large allocation may pass without, so a run long enough to have written
// that much has its heap looked at, and is stopped as at the limit when the heap is
// above it once garbage is collected (v8_isolate.cc).
void CheckHeapAfterRun(v8::Isolate* isolate, int64_t started_ns);

// Engine-interface calls in progress on this thread, of every isolate (see
// EngineCallDepth).
extern constinit thread_local int engine_call_depth;

class CallDepth {
 public:
  CallDepth() { ++engine_call_depth; }
  ~CallDepth() { --engine_call_depth; }
  CallDepth(const CallDepth&) = delete;
  CallDepth& operator=(const CallDepth&) = delete;
};

// Locker, isolate scope, handle scope and (optionally) a try-catch that captures the
// message and neither reports nor rethrows; the context is entered on request. Members
// are destroyed in reverse order: context, try-catch, handle scope, isolate, locker.
class CallScope {
 public:
  explicit CallScope(v8::Isolate* isolate, bool with_try_catch = true);
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  v8::Isolate* isolate() const { return isolate_; }
  // Enters `context`; false (and nothing entered) for an empty handle.
  bool Enter(v8::Local<v8::Context> context);
  v8::Local<v8::Context> context() const { return context_; }
  bool HasCaught() const { return try_catch_.has_value() && try_catch_->HasCaught(); }
  // The caught exception as a record (all zero when nothing was caught).
  V8Exception TakeException();

  template <typename T>
  v8::Local<T> Local(V8Cell* cell) const {
    return FromCell<T>(isolate_, cell);
  }

 private:
  CallDepth depth_;
  v8::Isolate* isolate_;
  v8::Locker locker_;
  RunScope run_;
  v8::Isolate::Scope isolate_scope_;
  v8::HandleScope handle_scope_;
  std::optional<v8::TryCatch> try_catch_;
  v8::Local<v8::Context> context_;
  std::optional<v8::Context::Scope> context_scope_;
};

// Fills a result record: the cell (null when the result is empty) and what was caught.
template <typename Out, typename T>
Out MakeOut(CallScope& scope, v8::MaybeLocal<T> result) {
  Out out{};
  out.ptr = NewCell(scope.isolate(), result);
  out.exception = scope.TakeException();
  return out;
}

template <typename Out, typename T>
Out MakeOut(CallScope& scope, v8::Local<T> result) {
  return MakeOut<Out>(scope, v8::MaybeLocal<T>(result));
}

// Engine string from a NUL-terminated UTF-8 text, not internalised. Null text or a
// length of 2^31 bytes or more: an empty handle.
v8::MaybeLocal<v8::String> v8_stringNewUtf8(v8::Isolate* isolate, const char* text);
// The same for the first `length` bytes of `text`, which need no NUL after them.
v8::MaybeLocal<v8::String> v8_stringNewUtf8(v8::Isolate* isolate, const char* text, size_t length);

// The text of a value: empty for an empty handle, a symbol or any object; otherwise the
// engine's string conversion under a try-catch of its own, copied into a new array.
V8String v8_stringNew(v8::Isolate* isolate, v8::Local<v8::Value> value);

// The record of what `try_catch` caught (all zero when nothing).
V8Exception v8_exceptionNew(v8::Isolate* isolate, const v8::TryCatch& try_catch);

// The engine's call information behind a V8FunctionCallbackInfoPtr.
inline const v8::FunctionCallbackInfo<v8::Value>& EngineCallInfo(V8FunctionCallbackInfoPtr info) {
  return *static_cast<const v8::FunctionCallbackInfo<v8::Value>*>(
      reinterpret_cast<const CallFrame*>(info)->info);
}

// Out-of-line so the engine sees it only through its function-pointer type.
void v8_functionCallback(const v8::FunctionCallbackInfo<v8::Value>& info);

}  // namespace jsengine::internal
