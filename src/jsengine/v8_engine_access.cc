#include "jsengine/engine_access.h"
#include "jsengine/v8_internal.h"

namespace jsengine::internal {

void WithEngineLocker(V8IsolatePtr isolate, void (*fn)(void*), void* arg) {
  v8::Isolate* const engine = ToIsolate(isolate);
  v8::Locker locker(engine);
  // What runs inside is one run of script, however many binding calls it makes.
  const RunScope run(engine);
  // Entered and with a handle scope open, so that the binding calls made inside enter
  // it again at no cost and share one block of handles, instead of each setting up and
  // tearing down the engine's state for this thread.
  v8::Isolate::Scope entered(engine);
  v8::HandleScope handles(engine);
  fn(arg);
}

int EngineCallDepth() { return engine_call_depth; }

bool EngineLockedByThisThread(V8IsolatePtr isolate) {
  return v8::Locker::IsLocked(ToIsolate(isolate));
}

}  // namespace jsengine::internal
