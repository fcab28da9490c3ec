// Contexts: global environments inside an isolate.
#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::MakeOut;
using jsengine::internal::ReleaseCell;
using jsengine::internal::ToIsolate;

namespace {

// WebAssembly memories live outside both bounds of an isolate with a heap limit: the
// engine reserves and commits them itself, past the array buffer allocator and outside
// the heap, and offers no hook that could count them against the isolate (and creating
// one compiles nothing, so a code generation callback does not see it). A context of such
// an isolate therefore has no WebAssembly, the only way a script reaches them.
void RemoveWebAssembly(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  const jsengine::internal::HeapGuard* guard = jsengine::internal::HeapGuardOf(isolate);
  if (guard == nullptr || guard->heap_limit == 0) return;
  const v8::Context::Scope context_scope(context);
  const v8::TryCatch try_catch(isolate);
  context->Global()
      ->Delete(context, v8::String::NewFromUtf8Literal(isolate, "WebAssembly"))
      .IsJust();
}

V8ContextOut NewContext(V8IsolatePtr isolate, V8ObjectTemplatePtr global_template,
                        V8ObjectPtr global_object) {
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::ObjectTemplate> templ = scope.Local<v8::ObjectTemplate>(global_template);
  v8::Local<v8::Value> global = scope.Local<v8::Value>(global_object);
  v8::Local<v8::Context> context = v8::Context::New(
      scope.isolate(), nullptr, templ, global.IsEmpty() ? v8::MaybeLocal<v8::Value>() : global);
  if (!context.IsEmpty()) {
    RemoveWebAssembly(scope.isolate(), context);
    jsengine::internal::InstallSteppedArrayFill(scope.isolate(), context);
  }
  // The exception record is filled with the new context entered.
  scope.Enter(context);
  return MakeOut<V8ContextOut>(scope, context);
}

}  // namespace

extern "C" {

V8ContextOut v8_contextNew(V8IsolatePtr isolate) {
  if (isolate == nullptr) return V8ContextOut{};
  return NewContext(isolate, nullptr, nullptr);
}

V8ContextOut v8_contextNewObject(V8IsolatePtr isolate, V8ObjectPtr global_object) {
  if (isolate == nullptr || global_object == nullptr) return V8ContextOut{};
  return NewContext(isolate, nullptr, global_object);
}

V8ContextOut v8_contextNewTemplate(V8IsolatePtr isolate, V8ObjectTemplatePtr global_template) {
  if (isolate == nullptr || global_template == nullptr) return V8ContextOut{};
  return NewContext(isolate, global_template, nullptr);
}

V8ContextOut v8_contextNewTemplateObject(V8IsolatePtr isolate, V8ObjectTemplatePtr global_template,
                                         V8ObjectPtr global_object) {
  if (isolate == nullptr || global_template == nullptr || global_object == nullptr) {
    return V8ContextOut{};
  }
  return NewContext(isolate, global_template, global_object);
}

V8ObjectOut v8_contextGlobal(V8IsolatePtr isolate, V8ContextPtr context) {
  if (isolate == nullptr || context == nullptr) return V8ObjectOut{};
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::Context> local = scope.Local<v8::Context>(context);
  if (!scope.Enter(local)) return V8ObjectOut{};
  return MakeOut<V8ObjectOut>(scope, local->Global());
}

void v8_contextDispose(V8IsolatePtr isolate, V8ContextPtr context) {
  ReleaseCell(isolate, context);
}

}  // extern "C"
