// Scripts compiled for, and run in, one context.
#include "jsengine/v8_api.h"
#include "jsengine/v8_compile.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::CompileRequest;
using jsengine::internal::MakeOut;
using jsengine::internal::ToCachedData;
using jsengine::internal::ToIsolate;

namespace {

// The four compile entry points differ just in the fields they fill in. The source is checked here
// for all of them, while each checks the extra arguments that it requires.
V8ScriptOut Compile(V8IsolatePtr isolate, V8ContextPtr context, const CompileRequest& request) {
  if (isolate == nullptr || context == nullptr || request.source == nullptr) return V8ScriptOut{};
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8ScriptOut{};
  // Compilation happens in the entered context, to which the resulting script is bound.
  return MakeOut<V8ScriptOut>(scope, jsengine::internal::CompileBound(scope, request));
}

// The resource name as text, empty when the script has none.
V8String NameText(v8::Isolate* isolate, v8::Local<v8::Value> name) {
  // A script compiled without an origin reports undefined as its name; without the IsString test
  // that would come out as the text "undefined".
  if (name.IsEmpty() || !name->IsString()) return V8String{};
  return jsengine::internal::v8_stringNew(isolate, name);
}

}  // namespace

extern "C" {

// Sets no origin and no cached data, so those fields keep the defaults of CompileRequest.
V8ScriptOut v8_scriptCompile(V8IsolatePtr isolate, V8ContextPtr context, const char* source,
                             bool eager) {
  return Compile(isolate, context, {.source = source, .eager = eager});
}

// Null cached data is refused rather than taken as a plain compile, so a caller without a cache
// has to use v8_scriptCompile. The eager field keeps its default.
V8ScriptOut v8_scriptCompileData(V8IsolatePtr isolate, V8ContextPtr context, const char* source,
                                 V8CachedDataPtr cached_data) {
  if (cached_data == nullptr) return V8ScriptOut{};
  return Compile(isolate, context, {.source = source, .cached_data = ToCachedData(cached_data)});
}

// The origin is the resource name that v8_scriptGetOrigin reads back and that stack traces show.
V8ScriptOut v8_scriptCompileOrigin(V8IsolatePtr isolate, V8ContextPtr context, const char* source,
                                   const char* origin, bool eager) {
  if (origin == nullptr) return V8ScriptOut{};
  return Compile(isolate, context, {.source = source, .origin = origin, .eager = eager});
}

V8ScriptOut v8_scriptCompileOriginData(V8IsolatePtr isolate, V8ContextPtr context,
                                       const char* source, const char* origin,
                                       V8CachedDataPtr cached_data) {
  if (origin == nullptr || cached_data == nullptr) return V8ScriptOut{};
  // Designated initializers must follow the order in which CompileRequest declares its fields:
  // source, then origin, then cached_data. Reordering the struct breaks these calls.
  return Compile(isolate, context,
                 {.source = source, .origin = origin, .cached_data = ToCachedData(cached_data)});
}

// Gives the completion value, that of the last expression statement: "1; 2" gives 2. Each call
// executes the script again on the state that earlier runs left in the context.
V8ValueOut v8_scriptRun(V8IsolatePtr isolate, V8ContextPtr context, V8ScriptPtr script) {
  if (isolate == nullptr || context == nullptr || script == nullptr) return V8ValueOut{};
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8ValueOut{};
  v8::Local<v8::Script> local = scope.Local<v8::Script>(script);
  return MakeOut<V8ValueOut>(scope, local->Run(scope.context()));
}

// For callers that need to know just whether the script finished. `exception` must point to
// storage: it is cleared before the argument checks, so an early false leaves it empty instead of
// stale.
bool v8_scriptRunDiscard(V8IsolatePtr isolate, V8ContextPtr context, V8ScriptPtr script,
                         V8Exception* exception) {
  *exception = V8Exception{};
  if (isolate == nullptr || context == nullptr || script == nullptr) return false;
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return false;
  v8::Local<v8::Script> local = scope.Local<v8::Script>(script);
  // Just emptiness is tested: a script whose value is undefined still completed. The value gets no
  // out struct, so the caller has nothing to dispose of for it.
  const bool completed = !local->Run(scope.context()).IsEmpty();
  *exception = scope.TakeException();
  // False with an empty exception means that the run was refused before it started, for instance
  // over a null argument.
  return completed;
}

// The unbound form is free of the context, so it can be bound to another context of the same
// isolate without compiling the source again.
V8UnboundScriptOut v8_scriptGetUnboundScript(V8IsolatePtr isolate, V8ContextPtr context,
                                             V8ScriptPtr script) {
  if (isolate == nullptr || context == nullptr || script == nullptr) return V8UnboundScriptOut{};
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8UnboundScriptOut{};
  v8::Local<v8::Script> local = scope.Local<v8::Script>(script);
  return MakeOut<V8UnboundScriptOut>(scope, local->GetUnboundScript());
}

V8String v8_scriptGetOrigin(V8IsolatePtr isolate, V8ContextPtr context, V8ScriptPtr script) {
  if (isolate == nullptr || context == nullptr || script == nullptr) return V8String{};
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8String{};
  V8String name = NameText(scope.isolate(), scope.Local<v8::Script>(script)->GetResourceName());
  // The text may already be allocated when an exception is noticed, so it is released before the
  // empty result replaces it; otherwise it would leak.
  if (scope.HasCaught()) {
    v8_stringDispose(name);
    return V8String{};
  }
  // The caller owns this text and releases it with v8_stringDispose.
  return name;
}

// Releases the caller's cell for the script; no context is entered for it.
void v8_scriptDispose(V8IsolatePtr isolate, V8ScriptPtr script) {
  jsengine::internal::ReleaseCell(isolate, script);
}

}  // extern "C"
