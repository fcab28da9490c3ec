// Code-cache records: the engine's own CachedData, handed to the host as an opaque
// pointer.
#include <cstring>

#include "jsengine/v8_api.h"
#include "jsengine/v8_compile.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::ToCachedData;
using jsengine::internal::ToIsolate;

extern "C" {

V8CachedDataOut v8_cachedDataNew(V8IsolatePtr isolate, const uint8_t* data, int size) {
  if (isolate == nullptr || data == nullptr || size <= 0) return V8CachedDataOut{};
  auto* bytes = new uint8_t[size];
  std::memcpy(bytes, data, size);
  V8CachedDataOut out{};
  out.ptr = reinterpret_cast<V8CachedDataPtr>(
      new v8::ScriptCompiler::CachedData(bytes, size, v8::ScriptCompiler::CachedData::BufferOwned));
  return out;
}

void v8_cachedDataDispose(V8IsolatePtr isolate, V8CachedDataPtr cached_data) {
  if (cached_data == nullptr) return;
  // The data is the host's own bytes: once the isolate is gone it is freed without it.
  if (isolate == nullptr) {
    delete ToCachedData(cached_data);
    return;
  }
  CallScope scope(ToIsolate(isolate), /*with_try_catch=*/false);
  delete ToCachedData(cached_data);
}

bool v8_cachedDataRejected(V8IsolatePtr isolate, V8CachedDataPtr cached_data) {
  if (isolate == nullptr || cached_data == nullptr) return false;
  CallScope scope(ToIsolate(isolate));
  const bool rejected = ToCachedData(cached_data)->rejected;
  return rejected && !scope.HasCaught();
}

uint32_t v8_cachedDataVersionTag(void) { return v8::ScriptCompiler::CachedDataVersionTag(); }

}  // extern "C"
