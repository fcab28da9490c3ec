// JSON inside the engine.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::MakeOut;
using jsengine::internal::ToIsolate;

namespace {

V8String IntegerText(int32_t number) {
  char digits[16];
  const std::to_chars_result written = std::to_chars(std::begin(digits), std::end(digits), number);
  const auto length = static_cast<size_t>(written.ptr - digits);
  V8String out{};
  out.ptr = static_cast<char*>(std::malloc(length));
  if (out.ptr == nullptr) return V8String{};
  std::memcpy(out.ptr, digits, length);
  out.length = static_cast<int>(length);
  return out;
}

}  // namespace

extern "C" {

V8ValueOut v8_jsonParse(V8IsolatePtr isolate, V8ContextPtr context, const char* json,
                        size_t length) {
  if (isolate == nullptr || context == nullptr || json == nullptr) return V8ValueOut{};
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8ValueOut{};
  v8::Local<v8::String> text;
  if (!jsengine::internal::v8_stringNewUtf8(scope.isolate(), json, length).ToLocal(&text)) {
    return V8ValueOut{};
  }
  return MakeOut<V8ValueOut>(scope, v8::JSON::Parse(scope.context(), text));
}

V8String v8_jsonStringify(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value) {
  if (isolate == nullptr || context == nullptr || value == nullptr) return V8String{};
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8String{};
  const v8::Local<v8::Value> item = scope.Local<v8::Value>(value);
  // A small integer, the usual argument (an id), is written here in the digits the
  // engine's writer would give, without a string of the engine's in between.
  if (!item.IsEmpty() && item->IsInt32()) return IntegerText(item.As<v8::Int32>()->Value());
  v8::Local<v8::String> text;
  if (!v8::JSON::Stringify(scope.context(), item).ToLocal(&text) || scope.HasCaught()) {
    return V8String{};
  }
  // What JSON cannot represent comes back as undefined, whose text is "undefined".
  return jsengine::internal::v8_stringNew(scope.isolate(), text);
}

}  // extern "C"
