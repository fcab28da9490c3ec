// Object templates: the shapes of global objects and of objects made from templates.
#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::MakeOut;
using jsengine::internal::ToIsolate;

namespace {

// Sets `name` on the template to `value`; false when the name is refused or the engine
// threw.
bool SetOnTemplate(CallScope& scope, V8ObjectTemplatePtr object_template, const char* name,
                   v8::Local<v8::Data> value, int attributes) {
  v8::Local<v8::String> key;
  // A refused name returns before the template is touched.
  if (!jsengine::internal::v8_stringNewUtf8(scope.isolate(), name).ToLocal(&key)) return false;
  v8::Local<v8::ObjectTemplate> templ = scope.Local<v8::ObjectTemplate>(object_template);
  // Set accepts any v8::Data, which lets one helper serve primitives, function templates and
  // object templates. The attribute bits are passed on as given and combine by OR: 5 is ReadOnly
  // (1) with DontDelete (4).
  templ->Set(key, value, static_cast<v8::PropertyAttribute>(attributes));
  // Set returns nothing, so the scope's caught state is the one sign that it failed.
  return !scope.HasCaught();
}

}  // namespace

extern "C" {

// Needs no context: a template belongs to the isolate, and can therefore exist before the context
// whose global object it describes.
V8ObjectTemplateOut v8_objectTemplateNew(V8IsolatePtr isolate) {
  if (isolate == nullptr) return V8ObjectTemplateOut{};
  CallScope scope(ToIsolate(isolate));
  return MakeOut<V8ObjectTemplateOut>(scope, v8::ObjectTemplate::New(scope.isolate()));
}

// Objects made from this template are created as instances of the constructor template's function,
// so they inherit from that function's prototype.
V8ObjectTemplateOut v8_objectTemplateNewConstructor(V8IsolatePtr isolate,
                                                    V8FunctionTemplatePtr constructor) {
  if (isolate == nullptr || constructor == nullptr) return V8ObjectTemplateOut{};
  CallScope scope(ToIsolate(isolate));
  return MakeOut<V8ObjectTemplateOut>(
      scope,
      v8::ObjectTemplate::New(scope.isolate(), scope.Local<v8::FunctionTemplate>(constructor)));
}

// Unlike the setters, this needs a context: the object is created in the entered one, and
// templates set as properties become real functions and objects there.
V8ObjectOut v8_objectTemplateNewInstance(V8IsolatePtr isolate, V8ContextPtr context,
                                         V8ObjectTemplatePtr object_template) {
  if (isolate == nullptr || context == nullptr || object_template == nullptr) {
    return V8ObjectOut{};
  }
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8ObjectOut{};
  v8::Local<v8::ObjectTemplate> templ = scope.Local<v8::ObjectTemplate>(object_template);
  // NewInstance gives an empty handle when the engine throws, and MakeOut receives that as it is.
  return MakeOut<V8ObjectOut>(scope, templ->NewInstance(scope.context()));
}

// Adds a primitive property for objects made later; objects already made from the template stay as
// they are. False covers a null argument, an object value, a refused name and an engine exception
// alike.
bool v8_objectTemplateSetValue(V8IsolatePtr isolate, V8ObjectTemplatePtr object_template,
                               const char* name, V8ValuePtr value, int attributes) {
  if (isolate == nullptr || object_template == nullptr || name == nullptr || value == nullptr) {
    return false;
  }
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::Value> local = scope.Local<v8::Value>(value);
  // Templates hold only primitives and other templates.
  if (local->IsObject()) return false;
  // Just primitives get this far, and a primitive is tied to no context, so the template can be
  // used in several contexts.
  return SetOnTemplate(scope, object_template, name, local, attributes);
}

// Stores the function template, not a function. The engine makes the function when the template is
// instantiated, one for each context, so contexts do not share function objects.
bool v8_objectTemplateSetFunction(V8IsolatePtr isolate, V8ObjectTemplatePtr object_template,
                                  const char* name, V8FunctionTemplatePtr function_template,
                                  int attributes) {
  if (isolate == nullptr || object_template == nullptr || name == nullptr ||
      function_template == nullptr) {
    return false;
  }
  CallScope scope(ToIsolate(isolate));
  return SetOnTemplate(scope, object_template, name,
                       scope.Local<v8::FunctionTemplate>(function_template), attributes);
}

// Nests one shape in another: the property's object is built from `value_template` when
// `object_template` is instantiated, not during this call.
bool v8_objectTemplateSetObject(V8IsolatePtr isolate, V8ObjectTemplatePtr object_template,
                                const char* name, V8ObjectTemplatePtr value_template,
                                int attributes) {
  if (isolate == nullptr || object_template == nullptr || name == nullptr ||
      value_template == nullptr) {
    return false;
  }
  CallScope scope(ToIsolate(isolate));
  return SetOnTemplate(scope, object_template, name,
                       scope.Local<v8::ObjectTemplate>(value_template), attributes);
}

// Takes no context, as the cell belongs to the isolate. Both arguments go to ReleaseCell without a
// check here.
void v8_objectTemplateDispose(V8IsolatePtr isolate, V8ObjectTemplatePtr object_template) {
  jsengine::internal::ReleaseCell(isolate, object_template);
}

}  // extern "C"
