// Function templates whose functions call back into the host through the trampoline.
#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::MakeOut;
using jsengine::internal::ToIsolate;

extern "C" {

// The template keeps only the address of `callback`, not a copy, so that record must stay in place
// for as long as a function made from the template can be called.
V8FunctionTemplateOut v8_functionTemplateNew(V8IsolatePtr isolate, V8CallbackPtr callback) {
  if (isolate == nullptr || callback == nullptr || callback->callback == nullptr) {
    return V8FunctionTemplateOut{};
  }
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::External> data = v8::External::New(scope.isolate(), callback);
  // The empty signature accepts any receiver, and kAllow lets script call the function with `new`
  // too.
  return MakeOut<V8FunctionTemplateOut>(
      scope,
      v8::FunctionTemplate::New(scope.isolate(), jsengine::internal::v8_functionCallback, data,
                                v8::Local<v8::Signature>(), 0, v8::ConstructorBehavior::kAllow,
                                v8::SideEffectType::kHasSideEffect));
}

// The engine makes one function per template and context: asking again in the same context gives
// the same function, but in a new cell that needs its own release.
V8FunctionOut v8_functionTemplateGetFunction(V8IsolatePtr isolate, V8ContextPtr context,
                                             V8FunctionTemplatePtr function_template) {
  if (isolate == nullptr || context == nullptr || function_template == nullptr) {
    return V8FunctionOut{};
  }
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8FunctionOut{};
  v8::Local<v8::FunctionTemplate> templ = scope.Local<v8::FunctionTemplate>(function_template);
  return MakeOut<V8FunctionOut>(scope, templ->GetFunction(scope.context()));
}

// Functions already made from the template stay usable, since only this cell's handle is dropped.
void v8_functionTemplateDispose(V8IsolatePtr isolate, V8FunctionTemplatePtr function_template) {
  jsengine::internal::ReleaseCell(isolate, function_template);
}

}  // extern "C"
