// Casts: a new cell on the same value when it is of the asked kind.
#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::MakeOut;
using jsengine::internal::ToIsolate;

namespace {

// Nothing is converted: a value of another kind gives an empty record with no exception, just as a
// missing argument does. On success the new cell is released separately from the one passed in.
// The pointer types all name the same cell shape, so only the test stands behind the kind in Out.
template <typename Out>
Out CastIf(V8IsolatePtr isolate, V8ValuePtr value, bool (v8::Value::*test)() const) {
  if (isolate == nullptr || value == nullptr) return Out{};
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::Value> local = scope.Local<v8::Value>(value);
  if (!((*local)->*test)()) return Out{};
  return MakeOut<Out>(scope, local);
}

}  // namespace

extern "C" {

V8ObjectOut v8_valueCastToObject(V8IsolatePtr isolate, V8ValuePtr value) {
  return CastIf<V8ObjectOut>(isolate, value, &v8::Value::IsObject);
}

V8FunctionOut v8_valueCastToFunction(V8IsolatePtr isolate, V8ValuePtr value) {
  return CastIf<V8FunctionOut>(isolate, value, &v8::Value::IsFunction);
}

V8ArrayOut v8_valueCastToArray(V8IsolatePtr isolate, V8ValuePtr value) {
  return CastIf<V8ArrayOut>(isolate, value, &v8::Value::IsArray);
}

V8PromiseOut v8_valueCastToPromise(V8IsolatePtr isolate, V8ValuePtr value) {
  return CastIf<V8PromiseOut>(isolate, value, &v8::Value::IsPromise);
}

// In the engine a resolver is the promise object itself, so this uses the promise test, and a
// promise that no resolver made passes too.
V8PromiseResolverOut v8_valueCastToPromiseResolver(V8IsolatePtr isolate, V8ValuePtr value) {
  return CastIf<V8PromiseResolverOut>(isolate, value, &v8::Value::IsPromise);
}

}  // extern "C"
