// Context-independent scripts and their code caches.
#include "jsengine/v8_api.h"
#include "jsengine/v8_compile.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::CompileRequest;
using jsengine::internal::MakeOut;
using jsengine::internal::ToCachedData;
using jsengine::internal::ToIsolate;

namespace {

// Shared body of the compile entry points below, which differ only in the request fields they fill
// in. A missing isolate, context or source gives a zeroed record: ptr is null but has_caught is
// false, so a caller has to test ptr and not only the exception.
V8UnboundScriptOut Compile(V8IsolatePtr isolate, V8ContextPtr context,
                           const CompileRequest& request) {
  if (isolate == nullptr || context == nullptr || request.source == nullptr) {
    return V8UnboundScriptOut{};
  }
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8UnboundScriptOut{};
  return MakeOut<V8UnboundScriptOut>(scope, jsengine::internal::CompileUnbound(scope, request));
}

}  // namespace

extern "C" {

V8UnboundScriptOut v8_unboundScriptCompile(V8IsolatePtr isolate, V8ContextPtr context,
                                           const char* source, bool eager) {
  return Compile(isolate, context, {.source = source, .eager = eager});
}

// A null cache is refused, not taken as a wish to compile without one; v8_unboundScriptCompile is
// the entry for that. The request's eager field is left at its default here.
V8UnboundScriptOut v8_unboundScriptCompileData(V8IsolatePtr isolate, V8ContextPtr context,
                                               const char* source, V8CachedDataPtr cached_data) {
  if (cached_data == nullptr) return V8UnboundScriptOut{};
  return Compile(isolate, context, {.source = source, .cached_data = ToCachedData(cached_data)});
}

V8UnboundScriptOut v8_unboundScriptCompileOrigin(V8IsolatePtr isolate, V8ContextPtr context,
                                                 const char* source, const char* origin,
                                                 bool eager) {
  // Only a null origin is refused. An empty one still goes into the request.
  if (origin == nullptr) return V8UnboundScriptOut{};
  return Compile(isolate, context, {.source = source, .origin = origin, .eager = eager});
}

V8UnboundScriptOut v8_unboundScriptCompileOriginData(V8IsolatePtr isolate, V8ContextPtr context,
                                                     const char* source, const char* origin,
                                                     V8CachedDataPtr cached_data) {
  if (origin == nullptr || cached_data == nullptr) return V8UnboundScriptOut{};
  return Compile(isolate, context,
                 {.source = source, .origin = origin, .cached_data = ToCachedData(cached_data)});
}

// An unbound script belongs to no context, so one cell can be bound again and again, in different
// contexts. Each call gives a new script cell, and the unbound cell stays the caller's to release.
V8ScriptOut v8_unboundScriptBindToContext(V8IsolatePtr isolate, V8ContextPtr context,
                                          V8UnboundScriptPtr script) {
  if (isolate == nullptr || context == nullptr || script == nullptr) return V8ScriptOut{};
  CallScope scope(ToIsolate(isolate));
  // BindToCurrentContext takes no context argument and uses the one entered at that moment, so a
  // failed entry must end the call here.
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8ScriptOut{};
  v8::Local<v8::UnboundScript> local = scope.Local<v8::UnboundScript>(script);
  return MakeOut<V8ScriptOut>(scope, local->BindToCurrentContext());
}

// Functions the engine compiles lazily are in the cache only if they were compiled before this
// call, so a cache made after the script has run can hold more.
V8CachedDataOut v8_unboundScriptCreateCodeCache(V8IsolatePtr isolate, V8ContextPtr context,
                                                V8UnboundScriptPtr script) {
  if (isolate == nullptr || context == nullptr || script == nullptr) return V8CachedDataOut{};
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8CachedDataOut{};
  v8::Local<v8::UnboundScript> local = scope.Local<v8::UnboundScript>(script);
  V8CachedDataOut out{};
  // CreateCodeCache returns a plain heap object that now belongs to the caller, not a handle, so
  // the record is filled by hand and not by MakeOut. The pointer is null when the script can't be
  // serialized.
  out.ptr = reinterpret_cast<V8CachedDataPtr>(v8::ScriptCompiler::CreateCodeCache(local));
  out.exception = scope.TakeException();
  return out;
}

V8String v8_unboundScriptGetOrigin(V8IsolatePtr isolate, V8ContextPtr context,
                                   V8UnboundScriptPtr script) {
  if (isolate == nullptr || context == nullptr || script == nullptr) return V8String{};
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8String{};
  v8::Local<v8::Value> name = scope.Local<v8::UnboundScript>(script)->GetScriptName();
  // A name that is not a string gives a null ptr. A string name of length 0 gives a non-null ptr
  // with length 0, so the two can be told apart, and the second still has memory to release.
  if (name.IsEmpty() || !name->IsString() || scope.HasCaught()) return V8String{};
  return jsengine::internal::v8_stringNew(scope.isolate(), name);
}

void v8_unboundScriptDispose(V8IsolatePtr isolate, V8UnboundScriptPtr script) {
  jsengine::internal::ReleaseCell(isolate, script);
}

}  // extern "C"
