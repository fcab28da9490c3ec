// Objects of the context: plain, wrappers, maps, sets, dates and regular expressions.
#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::MakeOut;
using jsengine::internal::ToIsolate;

namespace {

// Shared path of the constructors below: enters the context, runs `make` there and turns its value
// into the out struct. A maker reports failure by returning an empty handle. The null checks come
// first because the scope is built from the isolate.
template <typename Make>
V8ObjectOut NewObject(V8IsolatePtr isolate, V8ContextPtr context, Make make) {
  if (isolate == nullptr || context == nullptr) return V8ObjectOut{};
  CallScope scope(ToIsolate(isolate));
  // Makers that take just the isolate, such as Object::New, build in the entered context and take
  // their prototypes from it, so this has to succeed before `make` runs.
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8ObjectOut{};
  // An empty Local becomes an empty MaybeLocal here, so a maker that failed and an engine call
  // that failed reach MakeOut in the same form.
  return MakeOut<V8ObjectOut>(scope, v8::MaybeLocal<v8::Value>(make(scope)));
}

// Gives an empty handle when the text is refused. Callers test for that before use, since the
// engine's constructors dereference the string they get.
v8::Local<v8::String> Text(CallScope& scope, const char* text) {
  return jsengine::internal::v8_stringNewUtf8(scope.isolate(), text)
      .FromMaybe(v8::Local<v8::String>());
}

}  // namespace

extern "C" {

V8ObjectOut v8_objectNew(V8IsolatePtr isolate, V8ContextPtr context) {
  return NewObject(isolate, context, [](CallScope& scope) {
    return v8::Object::New(scope.isolate()).As<v8::Value>();
  });
}

// The length is set without filling elements: 3 gives an array of length 3 with three holes. The
// engine treats a negative length as 0.
V8ObjectOut v8_objectNewArray(V8IsolatePtr isolate, V8ContextPtr context, int length) {
  return NewObject(isolate, context, [length](CallScope& scope) {
    return v8::Array::New(scope.isolate(), length).As<v8::Value>();
  });
}

V8ObjectOut v8_objectNewMap(V8IsolatePtr isolate, V8ContextPtr context) {
  return NewObject(isolate, context,
                   [](CallScope& scope) { return v8::Map::New(scope.isolate()).As<v8::Value>(); });
}

V8ObjectOut v8_objectNewSet(V8IsolatePtr isolate, V8ContextPtr context) {
  return NewObject(isolate, context,
                   [](CallScope& scope) { return v8::Set::New(scope.isolate()).As<v8::Value>(); });
}

// The time counts milliseconds from the Unix epoch, so 0 is the start of 1970 in UTC; NaN gives an
// invalid date rather than a failure.
V8ObjectOut v8_objectNewDate(V8IsolatePtr isolate, V8ContextPtr context, double time_ms) {
  return NewObject(isolate, context, [time_ms](CallScope& scope) {
    return v8::Date::New(scope.context(), time_ms).FromMaybe(v8::Local<v8::Value>());
  });
}

V8ObjectOut v8_objectNewRegExp(V8IsolatePtr isolate, V8ContextPtr context, const char* pattern,
                               int flags) {
  if (pattern == nullptr) return V8ObjectOut{};
  // This engine has no unicode-sets flag; an expression that asks for it is refused
  // rather than silently compiled without it.
  if ((flags & V8RegExpFlags_kUnicodeSets) != 0) return V8ObjectOut{};
  // The flag bits reach the engine unchanged, so the V8RegExpFlags values have to equal those of
  // v8::RegExp::Flags.
  return NewObject(isolate, context, [pattern, flags](CallScope& scope) {
    v8::Local<v8::String> source = Text(scope, pattern);
    if (source.IsEmpty()) return v8::Local<v8::Value>();
    v8::Local<v8::RegExp> regexp;
    if (!v8::RegExp::New(scope.context(), source, static_cast<v8::RegExp::Flags>(flags))
             .ToLocal(&regexp)) {
      // A pattern that does not parse, such as a lone "(", ends here with the engine's SyntaxError
      // raised in the scope.
      return v8::Local<v8::Value>();
    }
    return regexp.As<v8::Value>();
  });
}

// Makes the wrapper that `new String(text)` gives, whose typeof is "object", not a primitive
// string.
V8ObjectOut v8_objectNewString(V8IsolatePtr isolate, V8ContextPtr context, const char* text) {
  if (text == nullptr) return V8ObjectOut{};
  return NewObject(isolate, context, [text](CallScope& scope) {
    v8::Local<v8::String> string = Text(scope, text);
    if (string.IsEmpty()) return v8::Local<v8::Value>();
    return v8::StringObject::New(scope.isolate(), string);
  });
}

// Symbol::New makes a fresh symbol on each call, so two calls with the same description give
// wrappers of two unequal symbols.
V8ObjectOut v8_objectNewSymbol(V8IsolatePtr isolate, V8ContextPtr context,
                               const char* description) {
  if (description == nullptr) return V8ObjectOut{};
  return NewObject(isolate, context, [description](CallScope& scope) {
    v8::Local<v8::String> text = Text(scope, description);
    if (text.IsEmpty()) return v8::Local<v8::Value>();
    return v8::SymbolObject::New(scope.isolate(), v8::Symbol::New(scope.isolate(), text));
  });
}

V8ObjectOut v8_objectNewNumber(V8IsolatePtr isolate, V8ContextPtr context, double value) {
  return NewObject(isolate, context, [value](CallScope& scope) {
    return v8::NumberObject::New(scope.isolate(), value);
  });
}

// The result is an object and therefore truthy in script, even when it wraps false.
V8ObjectOut v8_objectNewBoolean(V8IsolatePtr isolate, V8ContextPtr context, bool value) {
  return NewObject(isolate, context, [value](CallScope& scope) {
    return v8::BooleanObject::New(scope.isolate(), value);
  });
}

// The whole int64_t range is kept exactly: 9007199254740993 survives here, while as a Number it
// would round to 9007199254740992.
V8ObjectOut v8_objectNewBigInt(V8IsolatePtr isolate, V8ContextPtr context, int64_t value) {
  return NewObject(isolate, context, [value](CallScope& scope) {
    return v8::BigIntObject::New(scope.isolate(), value);
  });
}

}  // extern "C"
