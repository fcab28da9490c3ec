// The compile step shared by the script and unbound-script families.
#pragma once

#include "jsengine/v8_internal.h"

namespace jsengine::internal {

struct CompileRequest {
  const char* source = nullptr;
  const char* origin = nullptr;  // null: no resource name
  bool eager = false;
  // The caller's code cache to consume; its rejected flag receives the engine's verdict.
  v8::ScriptCompiler::CachedData* cached_data = nullptr;
};

// Compiles `request` in the entered context of `scope`; empty when a text was refused
// or the engine threw (the scope's try-catch then holds the error).
v8::MaybeLocal<v8::UnboundScript> CompileUnbound(CallScope& scope, const CompileRequest& request);
v8::MaybeLocal<v8::Script> CompileBound(CallScope& scope, const CompileRequest& request);

inline v8::ScriptCompiler::CachedData* ToCachedData(V8CachedDataPtr data) {
  return reinterpret_cast<v8::ScriptCompiler::CachedData*>(data);
}

}  // namespace jsengine::internal
