// JSON inside the engine.
#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::MakeOut;
using jsengine::internal::ToIsolate;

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
  v8::Local<v8::String> text;
  if (!v8::JSON::Stringify(scope.context(), scope.Local<v8::Value>(value)).ToLocal(&text) ||
      scope.HasCaught()) {
    return V8String{};
  }
  // What JSON cannot represent comes back as undefined, whose text is "undefined".
  return jsengine::internal::v8_stringNew(scope.isolate(), text);
}

}  // extern "C"
