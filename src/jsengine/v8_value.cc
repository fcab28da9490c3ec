// Value release and equality.
#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::ToIsolate;

extern "C" {

void v8_valueDispose(V8IsolatePtr isolate, V8ValuePtr value) {
  jsengine::internal::ReleaseCell(isolate, value);
}

// Loose equality, the == of scripts: 1 equals "1" here. Comparing an object with a primitive can
// call its valueOf or toString, hence the context. A throw gives false, so false does not prove
// that the values differ.
bool v8_valueEquals(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr a, V8ValuePtr b) {
  if (isolate == nullptr || context == nullptr || a == nullptr || b == nullptr) return false;
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return false;
  const bool equal = scope.Local<v8::Value>(a)
                         ->Equals(scope.context(), scope.Local<v8::Value>(b))
                         .FromMaybe(false);
  return equal && !scope.HasCaught();
}

// The === of scripts converts nothing and so needs no context. NaN is not equal to itself, and 0
// equals -0.
bool v8_valueStrictEquals(V8IsolatePtr isolate, V8ValuePtr a, V8ValuePtr b) {
  if (isolate == nullptr || a == nullptr || b == nullptr) return false;
  CallScope scope(ToIsolate(isolate));
  const bool equal = scope.Local<v8::Value>(a)->StrictEquals(scope.Local<v8::Value>(b));
  return equal && !scope.HasCaught();
}

// Differs from strict equality in two cases: NaN is the same as NaN, and 0 is not the same as -0.
bool v8_valueSameValue(V8IsolatePtr isolate, V8ValuePtr a, V8ValuePtr b) {
  if (isolate == nullptr || a == nullptr || b == nullptr) return false;
  CallScope scope(ToIsolate(isolate));
  const bool same = scope.Local<v8::Value>(a)->SameValue(scope.Local<v8::Value>(b));
  return same && !scope.HasCaught();
}

}  // extern "C"
