// Arrays.
#include <vector>

#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::MakeOut;
using jsengine::internal::ToIsolate;

extern "C" {

// The engine gives a negative length an array of length 0, so the value goes through unchecked. An
// empty result comes back before any array is made when an argument is null or the context cannot
// be entered.
V8ArrayOut v8_arrayNewLength(V8IsolatePtr isolate, V8ContextPtr context, int length) {
  if (isolate == nullptr || context == nullptr) return V8ArrayOut{};
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8ArrayOut{};
  return MakeOut<V8ArrayOut>(scope, v8::Array::New(scope.isolate(), length));
}

// A null `values` is accepted only with a count of 0, which gives an empty array. One null element
// refuses the whole array, and that check runs before the scope is set up.
V8ArrayOut v8_arrayNewValues(V8IsolatePtr isolate, V8ContextPtr context, size_t count,
                             const V8ValuePtr* values) {
  if (isolate == nullptr || context == nullptr || (count > 0 && values == nullptr)) {
    return V8ArrayOut{};
  }
  for (size_t i = 0; i < count; ++i) {
    if (values[i] == nullptr) return V8ArrayOut{};
  }
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8ArrayOut{};
  std::vector<v8::Local<v8::Value>> elements;
  elements.reserve(count);
  for (size_t i = 0; i < count; ++i) elements.push_back(scope.Local<v8::Value>(values[i]));
  return MakeOut<V8ArrayOut>(scope, v8::Array::New(scope.isolate(), elements.data(), count));
}

uint32_t v8_arrayLength(V8IsolatePtr isolate, V8ContextPtr context, V8ArrayPtr array) {
  if (isolate == nullptr || context == nullptr || array == nullptr) return 0;
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return 0;
  v8::Local<v8::Value> value = scope.Local<v8::Value>(array);
  // The cast below does not check the type in release builds, so this test must come first. A 0
  // therefore means an empty array, a non-array or a failed call alike.
  if (!value->IsArray()) return 0;
  const uint32_t length = value.As<v8::Array>()->Length();
  return scope.HasCaught() ? 0 : length;
}

}  // extern "C"
