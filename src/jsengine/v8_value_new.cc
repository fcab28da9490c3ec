// Primitive values.
#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::MakeOut;
using jsengine::internal::ToIsolate;

namespace {

// Runs `make` under the call scope and wraps what it made.
template <typename Make>
V8ValueOut NewValue(V8IsolatePtr isolate, Make make) {
  if (isolate == nullptr) return V8ValueOut{};
  CallScope scope(ToIsolate(isolate));
  // An empty handle from `make` becomes an empty MaybeLocal, so a maker reports failure by
  // returning one. No context is entered on this path, so a maker that needs one, as
  // v8_valueNewBigInt does, can't go through here.
  return MakeOut<V8ValueOut>(scope, v8::MaybeLocal<v8::Value>(make(scope.isolate())));
}

}  // namespace

extern "C" {

// The engine has a single undefined per isolate, but each successful call makes a new cell on it,
// which has to be released like any other.
V8ValueOut v8_valueNewUndefined(V8IsolatePtr isolate) {
  return NewValue(isolate, [](v8::Isolate* iso) { return v8::Undefined(iso).As<v8::Value>(); });
}

V8ValueOut v8_valueNewNull(V8IsolatePtr isolate) {
  return NewValue(isolate, [](v8::Isolate* iso) { return v8::Null(iso).As<v8::Value>(); });
}

V8ValueOut v8_valueNewTrue(V8IsolatePtr isolate) {
  return NewValue(isolate, [](v8::Isolate* iso) { return v8::True(iso).As<v8::Value>(); });
}

V8ValueOut v8_valueNewFalse(V8IsolatePtr isolate) {
  return NewValue(isolate, [](v8::Isolate* iso) { return v8::False(iso).As<v8::Value>(); });
}

V8ValueOut v8_valueNewBoolean(V8IsolatePtr isolate, bool value) {
  return NewValue(
      isolate, [value](v8::Isolate* iso) { return v8::Boolean::New(iso, value).As<v8::Value>(); });
}

V8ValueOut v8_valueNewNumber(V8IsolatePtr isolate, double value) {
  return NewValue(
      isolate, [value](v8::Isolate* iso) { return v8::Number::New(iso, value).As<v8::Value>(); });
}

V8ValueOut v8_valueNewInt32(V8IsolatePtr isolate, int32_t value) {
  return NewValue(
      isolate, [value](v8::Isolate* iso) { return v8::Integer::New(iso, value).As<v8::Value>(); });
}

// Has to go through NewFromUnsigned: 4294967295 passed to Integer::New would become -1.
V8ValueOut v8_valueNewUint32(V8IsolatePtr isolate, uint32_t value) {
  return NewValue(isolate, [value](v8::Isolate* iso) {
    return v8::Integer::NewFromUnsigned(iso, value).As<v8::Value>();
  });
}

// The text is measured with strlen, so it ends at its first NUL byte. A text of 2^31 bytes or more
// is refused and gives an empty handle, which the FromMaybe below carries on to NewValue.
V8ValueOut v8_valueNewString(V8IsolatePtr isolate, const char* text) {
  if (text == nullptr) return V8ValueOut{};
  return NewValue(isolate, [text](v8::Isolate* iso) {
    return jsengine::internal::v8_stringNewUtf8(iso, text)
        .FromMaybe(v8::Local<v8::String>())
        .As<v8::Value>();
  });
}

// Each symbol is unique: two calls with the same description give two symbols that are not equal.
V8ValueOut v8_valueNewSymbol(V8IsolatePtr isolate, const char* description) {
  if (description == nullptr) return V8ValueOut{};
  return NewValue(isolate, [description](v8::Isolate* iso) {
    v8::Local<v8::String> text;
    if (!jsengine::internal::v8_stringNewUtf8(iso, description).ToLocal(&text)) {
      // A description that can't be made into a string means no symbol at all, rather than one
      // without a description.
      return v8::Local<v8::Value>();
    }
    return v8::Symbol::New(iso, text).As<v8::Value>();
  });
}

V8ValueOut v8_valueNewBigInt64(V8IsolatePtr isolate, int64_t value) {
  return NewValue(
      isolate, [value](v8::Isolate* iso) { return v8::BigInt::New(iso, value).As<v8::Value>(); });
}

// Values from 2^63 up stay positive here, where v8_valueNewBigInt64 would read the same bits as
// negative.
V8ValueOut v8_valueNewBigUint64(V8IsolatePtr isolate, uint64_t value) {
  return NewValue(isolate, [value](v8::Isolate* iso) {
    return v8::BigInt::NewFromUnsigned(iso, value).As<v8::Value>();
  });
}

// The words are the magnitude, least significant first, and a non-zero sign_bit makes the value
// negative: the words 0 and 1 with sign_bit 1 give -2^64. With a count of 0, words may be null and
// the result is 0.
V8ValueOut v8_valueNewBigInt(V8IsolatePtr isolate, V8ContextPtr context, int sign_bit,
                             int word_count, const uint64_t* words) {
  if (isolate == nullptr || context == nullptr || word_count < 0 ||
      (word_count > 0 && words == nullptr)) {
    return V8ValueOut{};
  }
  CallScope scope(ToIsolate(isolate));
  // Too many words make the engine throw a RangeError, which needs an entered context; MakeOut
  // then gets the scope that caught it.
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8ValueOut{};
  return MakeOut<V8ValueOut>(
      scope, v8::BigInt::NewFromWords(scope.context(), sign_bit, word_count, words));
}

}  // extern "C"
