#include "jsengine/engine_access.h"
#include "jsengine/v8_internal.h"

namespace jsengine::internal {

void WithEngineLocker(V8IsolatePtr isolate, void (*fn)(void*), void* arg) {
  v8::Locker locker(ToIsolate(isolate));
  fn(arg);
}

int EngineCallDepth() { return engine_call_depth; }

bool EngineLockedByThisThread(V8IsolatePtr isolate) {
  return v8::Locker::IsLocked(ToIsolate(isolate));
}

}  // namespace jsengine::internal
