// What a host callback reads its arguments from and sets its result through. Valid only
// while the engine's call of the host function runs, on that call's thread.
#include <cassert>

#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::MakeOut;
using jsengine::internal::ToIsolate;

namespace {

const v8::FunctionCallbackInfo<v8::Value>& Info(V8FunctionCallbackInfoPtr info) {
  return jsengine::internal::EngineCallInfo(info);
}

}  // namespace

extern "C" {

int v8_functionCallbackLength(V8FunctionCallbackInfoPtr info) {
  if (info == nullptr) return 0;
  return Info(info).Length();
}

V8IsolatePtr v8_functionCallbackIsolate(V8FunctionCallbackInfoPtr info) {
  if (info == nullptr) return nullptr;
  return jsengine::internal::FromIsolate(Info(info).GetIsolate());
}

V8ValueOut v8_functionCallbackGet(V8IsolatePtr isolate, V8FunctionCallbackInfoPtr info, int index) {
  if (isolate == nullptr || info == nullptr || index < 0) return V8ValueOut{};
  // Only during the call, on its thread: the engine's locker is held and the isolate
  // entered, and reading an argument neither makes a local handle nor throws, so the
  // scopes of other calls would only cost time on every argument a callback reads.
  // Past the end the engine answers undefined.
  assert(v8::Locker::IsLocked(ToIsolate(isolate)));
  V8ValueOut out{};
  out.ptr = jsengine::internal::NewCell(ToIsolate(isolate), Info(info)[index]);
  return out;
}

V8ObjectOut v8_functionCallbackThis(V8IsolatePtr isolate, V8FunctionCallbackInfoPtr info) {
  if (isolate == nullptr || info == nullptr) return V8ObjectOut{};
  CallScope scope(ToIsolate(isolate));
  return MakeOut<V8ObjectOut>(scope, Info(info).This());
}

void v8_functionCallbackSetReturnValue(V8FunctionCallbackInfoPtr info, V8ValuePtr value) {
  if (info == nullptr || value == nullptr) return;
  v8::Isolate* isolate = Info(info).GetIsolate();
  CallScope scope(isolate, /*with_try_catch=*/false);
  v8::Local<v8::Value> local = scope.Local<v8::Value>(value);
  if (local.IsEmpty()) {
    Info(info).GetReturnValue().SetUndefined();
  } else {
    Info(info).GetReturnValue().Set(local);
  }
}

void v8_functionCallbackSetReturnBool(V8FunctionCallbackInfoPtr info, bool value) {
  if (info != nullptr) Info(info).GetReturnValue().Set(value);
}

void v8_functionCallbackSetReturnNumber(V8FunctionCallbackInfoPtr info, double value) {
  if (info != nullptr) Info(info).GetReturnValue().Set(value);
}

void v8_functionCallbackSetReturnInt32(V8FunctionCallbackInfoPtr info, int32_t value) {
  if (info != nullptr) Info(info).GetReturnValue().Set(value);
}

void v8_functionCallbackSetReturnUint32(V8FunctionCallbackInfoPtr info, uint32_t value) {
  if (info != nullptr) Info(info).GetReturnValue().Set(value);
}

void v8_functionCallbackSetReturnNull(V8FunctionCallbackInfoPtr info) {
  if (info != nullptr) Info(info).GetReturnValue().SetNull();
}

void v8_functionCallbackSetReturnUndefined(V8FunctionCallbackInfoPtr info) {
  if (info != nullptr) Info(info).GetReturnValue().SetUndefined();
}

void v8_functionCallbackSetReturnEmptyString(V8FunctionCallbackInfoPtr info) {
  if (info != nullptr) Info(info).GetReturnValue().SetEmptyString();
}

}  // extern "C"
