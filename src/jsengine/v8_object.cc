// Object properties by name, index or value key, and the for-in list of names.
#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::MakeOut;
using jsengine::internal::ToIsolate;

namespace {

// The object of the cell in the entered context; empty when an argument is missing or
// the cell holds no object.
v8::Local<v8::Object> EnterObject(CallScope& scope, V8ContextPtr context, V8ObjectPtr object) {
  if (!scope.Enter(scope.Local<v8::Context>(context))) return {};
  v8::Local<v8::Value> value = scope.Local<v8::Value>(object);
  if (value.IsEmpty() || !value->IsObject()) return {};
  return value.As<v8::Object>();
}

// The key the operation names: a refused name text gives an empty handle.
v8::Local<v8::Value> NameKey(CallScope& scope, const char* name) {
  v8::Local<v8::String> key;
  return jsengine::internal::v8_stringNewUtf8(scope.isolate(), name).ToLocal(&key)
             ? v8::Local<v8::Value>(key)
             : v8::Local<v8::Value>();
}

// Boolean property operations: `op` gets the object and context; false on a missing
// argument, a missing answer or anything caught.
template <typename Op>
bool BoolOp(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object, Op op) {
  if (isolate == nullptr || context == nullptr || object == nullptr) return false;
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::Object> local = EnterObject(scope, context, object);
  if (local.IsEmpty()) return false;
  const bool answer = op(scope, local).FromMaybe(false);
  return answer && !scope.HasCaught();
}

template <typename Op>
V8ValueOut GetOp(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object, Op op) {
  if (isolate == nullptr || context == nullptr || object == nullptr) return V8ValueOut{};
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::Object> local = EnterObject(scope, context, object);
  if (local.IsEmpty()) return V8ValueOut{};
  return MakeOut<V8ValueOut>(scope, op(scope, local));
}

// The getter of a lazy property: its data is the producer function, whose result the
// engine then keeps as the property's value. A producer that throws leaves the property
// lazy and the exception pending for the script that read it.
void ProduceLazyValue(v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Function> producer = info.Data().As<v8::Function>();
  v8::Local<v8::Value> value;
  if (producer->Call(isolate->GetCurrentContext(), info.Holder(), 0, nullptr).ToLocal(&value)) {
    info.GetReturnValue().Set(value);
  }
}

}  // namespace

extern "C" {

bool v8_objectSetValue(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                       V8ValuePtr key, V8ValuePtr value) {
  if (key == nullptr || value == nullptr) return false;
  return BoolOp(isolate, context, object, [&](CallScope& scope, v8::Local<v8::Object> obj) {
    return obj->Set(scope.context(), scope.Local<v8::Value>(key), scope.Local<v8::Value>(value));
  });
}

bool v8_objectSetProperty(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                          const char* name, V8ValuePtr value) {
  if (name == nullptr || value == nullptr) return false;
  return BoolOp(isolate, context, object, [&](CallScope& scope, v8::Local<v8::Object> obj) {
    v8::Local<v8::Value> key = NameKey(scope, name);
    if (key.IsEmpty()) return v8::Nothing<bool>();
    return obj->Set(scope.context(), key, scope.Local<v8::Value>(value));
  });
}

bool v8_objectSetIndex(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                       uint32_t index, V8ValuePtr value) {
  if (value == nullptr) return false;
  return BoolOp(isolate, context, object, [&](CallScope& scope, v8::Local<v8::Object> obj) {
    return obj->Set(scope.context(), index, scope.Local<v8::Value>(value));
  });
}

V8ValueOut v8_objectGetValue(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                             V8ValuePtr key) {
  if (key == nullptr) return V8ValueOut{};
  return GetOp(isolate, context, object, [&](CallScope& scope, v8::Local<v8::Object> obj) {
    return obj->Get(scope.context(), scope.Local<v8::Value>(key));
  });
}

V8ValueOut v8_objectGetProperty(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                                const char* name) {
  if (name == nullptr) return V8ValueOut{};
  return GetOp(isolate, context, object, [&](CallScope& scope, v8::Local<v8::Object> obj) {
    v8::Local<v8::Value> key = NameKey(scope, name);
    if (key.IsEmpty()) return v8::MaybeLocal<v8::Value>();
    return obj->Get(scope.context(), key);
  });
}

V8ValueOut v8_objectGetIndex(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                             uint32_t index) {
  return GetOp(isolate, context, object, [&](CallScope& scope, v8::Local<v8::Object> obj) {
    return obj->Get(scope.context(), index);
  });
}

bool v8_objectHasValue(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                       V8ValuePtr key) {
  if (key == nullptr) return false;
  return BoolOp(isolate, context, object, [&](CallScope& scope, v8::Local<v8::Object> obj) {
    return obj->Has(scope.context(), scope.Local<v8::Value>(key));
  });
}

bool v8_objectHasProperty(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                          const char* name) {
  if (name == nullptr) return false;
  return BoolOp(isolate, context, object, [&](CallScope& scope, v8::Local<v8::Object> obj) {
    v8::Local<v8::Value> key = NameKey(scope, name);
    if (key.IsEmpty()) return v8::Nothing<bool>();
    return obj->Has(scope.context(), key);
  });
}

bool v8_objectHasIndex(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                       uint32_t index) {
  return BoolOp(isolate, context, object, [&](CallScope& scope, v8::Local<v8::Object> obj) {
    return obj->Has(scope.context(), index);
  });
}

bool v8_objectDeleteValue(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                          V8ValuePtr key) {
  if (key == nullptr) return false;
  return BoolOp(isolate, context, object, [&](CallScope& scope, v8::Local<v8::Object> obj) {
    return obj->Delete(scope.context(), scope.Local<v8::Value>(key));
  });
}

bool v8_objectDeleteProperty(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                             const char* name) {
  if (name == nullptr) return false;
  return BoolOp(isolate, context, object, [&](CallScope& scope, v8::Local<v8::Object> obj) {
    v8::Local<v8::Value> key = NameKey(scope, name);
    if (key.IsEmpty()) return v8::Nothing<bool>();
    return obj->Delete(scope.context(), key);
  });
}

bool v8_objectSetLazyProperty(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                              const char* name, V8FunctionPtr producer) {
  if (name == nullptr || producer == nullptr) return false;
  return BoolOp(isolate, context, object, [&](CallScope& scope, v8::Local<v8::Object> obj) {
    v8::Local<v8::Value> key = NameKey(scope, name);
    v8::Local<v8::Value> function = scope.Local<v8::Value>(producer);
    if (key.IsEmpty() || function.IsEmpty() || !function->IsFunction()) return v8::Nothing<bool>();
    v8::Local<v8::Name> property = key.As<v8::Name>();
    // An own or inherited property of the name (a setter, a read-only one) would change
    // what an assignment does; neither lookup runs script.
    if (obj->HasRealNamedProperty(scope.context(), property).FromMaybe(true)) {
      return v8::Just(false);
    }
    if (!obj->GetRealNamedPropertyInPrototypeChain(scope.context(), property).IsEmpty()) {
      return v8::Just(false);
    }
    // The engine would add the lazy property even to an object that takes no new
    // properties: the assignment of a placeholder decides that, and fixes the position
    // of the property among the others, which the lazy definition keeps.
    if (!obj->Set(scope.context(), key, v8::Undefined(scope.isolate())).FromMaybe(false) ||
        !obj->HasRealNamedProperty(scope.context(), property).FromMaybe(false)) {
      return v8::Just(false);
    }
    return obj->SetLazyDataProperty(scope.context(), property, ProduceLazyValue, function);
  });
}

bool v8_objectDeleteIndex(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                          uint32_t index) {
  return BoolOp(isolate, context, object, [&](CallScope& scope, v8::Local<v8::Object> obj) {
    return obj->Delete(scope.context(), index);
  });
}

V8ArrayOut v8_objectGetPropertyNames(V8IsolatePtr isolate, V8ContextPtr context,
                                     V8ObjectPtr object) {
  if (isolate == nullptr || context == nullptr || object == nullptr) return V8ArrayOut{};
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::Object> local = EnterObject(scope, context, object);
  if (local.IsEmpty()) return V8ArrayOut{};
  // The five-argument form: the short one leaves array indices as numbers here.
  return MakeOut<V8ArrayOut>(
      scope, local->GetPropertyNames(
                 scope.context(), v8::KeyCollectionMode::kIncludePrototypes,
                 static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                 v8::IndexFilter::kIncludeIndices, v8::KeyConversionMode::kConvertToString));
}

}  // extern "C"
