#include "jsengine/v8_internal.h"

namespace jsengine::internal {

std::atomic<std::size_t> g_live_cells{0};

void ReleaseCell(V8IsolatePtr isolate, V8Cell* cell) {
  if (cell == nullptr) return;
  g_live_cells.fetch_sub(1, std::memory_order_relaxed);
  if (isolate == nullptr) {
    // The isolate is gone and its handles with it: only the cell itself is left, and
    // freeing it touches nothing of the engine (a Persistent does not reset itself).
    delete cell;
    return;
  }
  v8::Isolate* engine = ToIsolate(isolate);
  // A thread that holds the locker already (a host callback releasing its arguments)
  // needs no scopes to drop a persistent handle.
  if (v8::Locker::IsLocked(engine)) {
    cell->handle.Reset();
  } else {
    CallScope scope(engine, /*with_try_catch=*/false);
    cell->handle.Reset();
  }
  delete cell;
}

std::size_t LiveCellCount() { return g_live_cells.load(std::memory_order_relaxed); }

constinit thread_local int engine_call_depth = 0;

CallScope::CallScope(v8::Isolate* isolate, bool with_try_catch)
    : isolate_(isolate),
      locker_(isolate),
      run_(isolate),
      isolate_scope_(isolate),
      handle_scope_(isolate) {
  if (with_try_catch) {
    try_catch_.emplace(isolate);
    try_catch_->SetVerbose(false);
    try_catch_->SetCaptureMessage(true);
  }
}

RunScope::RunScope(v8::Isolate* isolate) : isolate_(isolate), clock_(RunClockOf(isolate)) {
  if (clock_ != nullptr && clock_->depth++ == 0) {
    // Compared and set, so that a watch that stopped the last run leaves its mark for
    // this one to see, and never stops this one by a stamp of the last.
    int64_t idle = 0;
    const int64_t now = V8RunClock::Now();
    clock_->stamp =
        clock_->started_ns.compare_exchange_strong(idle, now, std::memory_order_acq_rel) ? now : 0;
  }
  // A stop request lasts only until the stopped script has returned, and it belongs to
  // the thread that held the locker then; an isolate stopped for good (past its heap
  // limit or its run limit) must run no script again, so each later entry renews the
  // request on its own thread.
  const HeapGuard* guard = HeapGuardOf(isolate);
  if ((guard != nullptr && guard->reached.load(std::memory_order_acquire)) ||
      (clock_ != nullptr && clock_->StoppedForGood())) {
    isolate->TerminateExecution();
  }
}

RunScope::~RunScope() {
  if (clock_ != nullptr && --clock_->depth == 0 && clock_->stamp != 0) {
    const int64_t started = clock_->stamp;
    // Left as it is when a watch stopped this run meanwhile.
    int64_t mine = clock_->stamp;
    clock_->started_ns.compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
    CheckHeapAfterRun(isolate_, started);
  }
}

bool CallScope::Enter(v8::Local<v8::Context> context) {
  if (context.IsEmpty()) return false;
  context_ = context;
  context_scope_.emplace(context);
  return true;
}

V8Exception CallScope::TakeException() {
  if (!try_catch_.has_value()) return V8Exception{};
  return v8_exceptionNew(isolate_, *try_catch_);
}

}  // namespace jsengine::internal
