/*
 * Turns a CompileRequest into an engine script, either free of any context or bound to the one the
 * scope has entered. Both paths run the same three steps: build the source record, compile it,
 * then copy the engine's verdict on the code cache back to the caller. The source record has to
 * live until that last step, because it owns the cache record in which the engine leaves the
 * verdict.
 */
#include "jsengine/v8_compile.h"

#include <memory>

namespace jsengine::internal {

namespace {

// Builds the engine's source record; false when a text cannot become an engine string.
bool MakeSource(CallScope& scope, const CompileRequest& request,
                std::unique_ptr<v8::ScriptCompiler::Source>& source,
                v8::ScriptCompiler::CompileOptions& options) {
  v8::Isolate* isolate = scope.isolate();
  v8::Local<v8::String> text;
  if (!v8_stringNewUtf8(isolate, request.source).ToLocal(&text)) return false;
  v8::Local<v8::Value> resource_name;
  if (request.origin != nullptr) {
    v8::Local<v8::String> name;
    if (!v8_stringNewUtf8(isolate, request.origin).ToLocal(&name)) return false;
    resource_name = name;
  }
  // The temporary cache record borrows the caller's bytes; the source owns the record.
  v8::ScriptCompiler::CachedData* cache = nullptr;
  // Freeing this record leaves the bytes alone, so the caller must keep them alive through the
  // compile.
  if (request.cached_data != nullptr) {
    cache =
        new v8::ScriptCompiler::CachedData(request.cached_data->data, request.cached_data->length,
                                           v8::ScriptCompiler::CachedData::BufferNotOwned);
  }
  if (request.origin != nullptr) {
    v8::ScriptOrigin origin(isolate, resource_name);
    source = std::make_unique<v8::ScriptCompiler::Source>(text, origin, cache);
  } else {
    source = std::make_unique<v8::ScriptCompiler::Source>(text, cache);
  }
  // A cache takes precedence over `eager`: a request with both set is compiled with
  // kConsumeCodeCache alone.
  if (cache != nullptr) {
    options = v8::ScriptCompiler::kConsumeCodeCache;
  } else {
    options =
        request.eager ? v8::ScriptCompiler::kEagerCompile : v8::ScriptCompiler::kNoCompileOptions;
  }
  return true;
}

// Called after the compile even when that gave no script. If MakeSource failed it is not reached,
// and the caller's flag keeps its earlier value.
void StoreVerdict(const CompileRequest& request, const v8::ScriptCompiler::Source& source) {
  if (request.cached_data == nullptr) return;
  const v8::ScriptCompiler::CachedData* used = source.GetCachedData();
  if (used != nullptr) request.cached_data->rejected = used->rejected;
}

}  // namespace

v8::MaybeLocal<v8::UnboundScript> CompileUnbound(CallScope& scope, const CompileRequest& request) {
  std::unique_ptr<v8::ScriptCompiler::Source> source;
  v8::ScriptCompiler::CompileOptions options{};
  if (!MakeSource(scope, request, source, options)) return {};
  v8::MaybeLocal<v8::UnboundScript> script =
      v8::ScriptCompiler::CompileUnboundScript(scope.isolate(), source.get(), options);
  StoreVerdict(request, *source);
  return script;
}

// Unlike CompileUnbound, this passes the scope's context to the engine, so the scope must have
// entered one first.
v8::MaybeLocal<v8::Script> CompileBound(CallScope& scope, const CompileRequest& request) {
  std::unique_ptr<v8::ScriptCompiler::Source> source;
  v8::ScriptCompiler::CompileOptions options{};
  if (!MakeSource(scope, request, source, options)) return {};
  v8::MaybeLocal<v8::Script> script =
      v8::ScriptCompiler::Compile(scope.context(), source.get(), options);
  StoreVerdict(request, *source);
  return script;
}

}  // namespace jsengine::internal
