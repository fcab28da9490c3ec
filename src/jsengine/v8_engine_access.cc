#include "jsengine/engine_access.h"

#include "jsengine/v8_internal.h"

namespace jsengine::internal {

void WithEngineLocker(V8IsolatePtr isolate, void (*fn)(void*), void* arg) {
  v8::Locker locker(ToIsolate(isolate));
  fn(arg);
}

V8CallbackPtr CallbackRecordOf(V8FunctionCallbackInfoPtr info) {
  const auto& call = *reinterpret_cast<const v8::FunctionCallbackInfo<v8::Value>*>(info);
  return static_cast<V8CallbackPtr>(call.Data().As<v8::External>()->Value());
}

}  // namespace jsengine::internal
