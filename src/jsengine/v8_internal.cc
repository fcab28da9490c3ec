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
  CallScope scope(ToIsolate(isolate), /*with_try_catch=*/false);
  cell->handle.Reset();
  delete cell;
}

std::size_t LiveCellCount() { return g_live_cells.load(std::memory_order_relaxed); }

CallScope::CallScope(v8::Isolate* isolate, bool with_try_catch)
    : isolate_(isolate), locker_(isolate), isolate_scope_(isolate), handle_scope_(isolate) {
  if (with_try_catch) {
    try_catch_.emplace(isolate);
    try_catch_->SetVerbose(false);
    try_catch_->SetCaptureMessage(true);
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
