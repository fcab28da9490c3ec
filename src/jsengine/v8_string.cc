// Texts between the host and the engine, and the releases of the plain records handed
// to the host (memory only, no engine lock).
#include <cstdlib>
#include <cstring>

#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

namespace jsengine::internal {

namespace {

constexpr size_t kMaxTextBytes = size_t{1} << 31;

V8String CopyString(v8::Isolate* isolate, v8::Local<v8::String> text) {
  const int length = text->Utf8Length(isolate);
  if (length < 0) return V8String{};
  V8String out{};
  out.ptr = static_cast<char*>(std::malloc(length > 0 ? length : 1));
  if (out.ptr == nullptr) return V8String{};
  text->WriteUtf8(isolate, out.ptr, length, nullptr, v8::String::NO_NULL_TERMINATION);
  out.length = length;
  return out;
}

}  // namespace

v8::MaybeLocal<v8::String> v8_stringNewUtf8(v8::Isolate* isolate, const char* text) {
  if (text == nullptr) return {};
  return v8_stringNewUtf8(isolate, text, std::strlen(text));
}

v8::MaybeLocal<v8::String> v8_stringNewUtf8(v8::Isolate* isolate, const char* text, size_t length) {
  if (isolate == nullptr || text == nullptr || length >= kMaxTextBytes) return {};
  return v8::String::NewFromUtf8(isolate, text, v8::NewStringType::kNormal,
                                 static_cast<int>(length));
}

V8String v8_stringNew(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  if (isolate == nullptr || value.IsEmpty() || value->IsSymbol() || value->IsObject()) {
    return V8String{};
  }
  if (value->IsString()) return CopyString(isolate, value.As<v8::String>());
  v8::TryCatch try_catch(isolate);
  v8::Local<v8::String> text;
  // The engine converts primitives without script code, also with no context entered.
  if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&text)) return V8String{};
  if (text.IsEmpty() || try_catch.HasCaught()) return V8String{};
  return CopyString(isolate, text);
}

}  // namespace jsengine::internal

extern "C" {

void v8_stringDispose(V8String text) { std::free(text.ptr); }

void v8_bigIntDispose(V8BigInt value) { std::free(value.words); }

}  // extern "C"
