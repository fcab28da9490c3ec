// The engine's type tests, all through one routine.
#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

namespace {

template <typename Predicate>
bool v8_valueIs(V8IsolatePtr isolate, V8ValuePtr value, Predicate predicate) {
  if (isolate == nullptr || value == nullptr) return false;
  jsengine::internal::CallScope scope(jsengine::internal::ToIsolate(isolate));
  return predicate(scope.Local<v8::Value>(value));
}

}  // namespace

extern "C" {

// Defines one exported function for a name, which must also be the end of an Is method of
// v8::Value. A missing argument gives false, the same as a failed test.
#define KUV_V8_DEFINE_VALUE_TEST(Name)                                               \
  bool v8_valueIs##Name(V8IsolatePtr isolate, V8ValuePtr value) {                    \
    return v8_valueIs(isolate, value,                                                \
                      [](v8::Local<v8::Value> local) { return local->Is##Name(); }); \
  }
// value.cc expands the same list into the methods of Value, so a name added there appears on both
// levels.
KUV_V8_VALUE_TESTS(KUV_V8_DEFINE_VALUE_TEST)
#undef KUV_V8_DEFINE_VALUE_TEST

}  // extern "C"
