// Host functions: the engine function objects whose calls come back to the host through
// the trampoline, and calls of script functions from the host.
#include <cassert>
#include <vector>

#include "jsengine/host_function_record.h"
#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallFrame;
using jsengine::internal::CallScope;
using jsengine::internal::MakeOut;
using jsengine::internal::ToIsolate;

struct V8FunctionWatch {
  // Persistent (not Global): freeing the watch never touches the engine, whose isolate
  // may be gone by then.
  v8::Persistent<v8::Function> handle;
  V8CollectedCallback collected;
  void* arg;
};

namespace jsengine::internal {

namespace {

// Records with an entry point of their own (callbacks made through the engine interface
// directly): one call through it.
[[gnu::noinline]] void CallEntryPoint(const v8::FunctionCallbackInfo<v8::Value>& info,
                                      const CallFrame& frame) {
  V8CallbackPtr record = frame.record;
  const V8FunctionCallback entry = EntryPointOf(*record);
  if (entry == nullptr) return;
  V8FunctionCallbackInfo call{};
  call.ptr = reinterpret_cast<V8FunctionCallbackInfoPtr>(&frame);
  call.id = record->id;
  // The entry point is a C function; anything thrown past it must not unwind through the
  // engine's frames, so it becomes a script error here.
  try {
    entry(call);
  } catch (...) {
    v8::Isolate* isolate = info.GetIsolate();
    if (!isolate->IsExecutionTerminating()) {
      v8::HandleScope handle_scope(isolate);
      isolate->ThrowException(
          v8::Exception::Error(v8::String::NewFromUtf8Literal(isolate, "host function failed")));
    }
  }
}

}  // namespace

void v8_functionCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  // The engine calls us only from script running on this thread, which already holds the
  // locker and has entered the isolate, and it opens a handle scope around every native
  // callback; taking them again would only cost time on every call. No try-catch either,
  // so an exception the host left pending reaches the calling script when we return.
  assert(v8::Locker::IsLocked(info.GetIsolate()));
  assert(v8::Isolate::GetCurrent() == info.GetIsolate());
  // Only this file and v8_function_template.cc install the trampoline, always with an
  // external value as data, so the type test is left to debug builds.
  v8::Local<v8::Value> data = info.Data();
  if (data.IsEmpty()) return;
  assert(data->IsExternal());
  auto* record = static_cast<V8Callback*>(data.As<v8::External>()->Value());
  if (record == nullptr) return;
  const CallFrame frame{&info, record};
  // Host functions made by NewFunction, nearly every call: their dispatch runs inline
  // here instead of behind a second indirect call.
  if (EntryPointOf(*record) == HostFunctionDispatch) {
    RunHostFunction(*static_cast<HostFunctionRecord*>(record),
                    reinterpret_cast<V8FunctionCallbackInfoPtr>(&frame));
    return;
  }
  CallEntryPoint(info, frame);
}

}  // namespace jsengine::internal

extern "C" {

V8CallbackPtr v8_functionCallbackNew(V8FunctionCallback callback, int id) {
  if (callback == nullptr) return nullptr;
  return new V8Callback{callback, id};
}

void v8_functionCallbackDispose(V8CallbackPtr callback) { delete callback; }

V8FunctionOut v8_functionNew(V8IsolatePtr isolate, V8ContextPtr context, V8CallbackPtr callback) {
  if (isolate == nullptr || context == nullptr || callback == nullptr) return V8FunctionOut{};
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8FunctionOut{};
  v8::Local<v8::External> data = v8::External::New(scope.isolate(), callback);
  return MakeOut<V8FunctionOut>(
      scope,
      v8::Function::New(scope.context(), jsengine::internal::v8_functionCallback, data, 0,
                        v8::ConstructorBehavior::kAllow, v8::SideEffectType::kHasSideEffect));
}

V8ValueOut v8_functionCall(V8IsolatePtr isolate, V8ContextPtr context, V8FunctionPtr function,
                           V8ValuePtr receiver, int argc, const V8ValuePtr* argv) {
  if (isolate == nullptr || context == nullptr || function == nullptr || receiver == nullptr ||
      argc < 0 || (argc > 0 && argv == nullptr)) {
    return V8ValueOut{};
  }
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) return V8ValueOut{};
  }
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8ValueOut{};
  v8::Local<v8::Value> callee = scope.Local<v8::Value>(function);
  if (!callee->IsFunction()) return V8ValueOut{};
  std::vector<v8::Local<v8::Value>> args;
  args.reserve(argc);
  for (int i = 0; i < argc; ++i) args.push_back(scope.Local<v8::Value>(argv[i]));
  return MakeOut<V8ValueOut>(
      scope, callee.As<v8::Function>()->Call(scope.context(), scope.Local<v8::Value>(receiver),
                                             argc, args.data()));
}

V8FunctionWatchPtr v8_functionWatchNew(V8IsolatePtr isolate, V8FunctionPtr function,
                                       V8CollectedCallback collected, void* arg) {
  if (isolate == nullptr || function == nullptr || collected == nullptr) return nullptr;
  CallScope scope(ToIsolate(isolate), /*with_try_catch=*/false);
  v8::Local<v8::Value> value = scope.Local<v8::Value>(function);
  if (!value->IsFunction()) return nullptr;
  auto* watch = new V8FunctionWatch{{}, collected, arg};
  watch->handle.Reset(scope.isolate(), value.As<v8::Function>());
  watch->handle.SetWeak(
      watch,
      [](const v8::WeakCallbackInfo<V8FunctionWatch>& info) {
        // The engine's first pass: the handle must be reset here, and nothing else of
        // the engine may be called.
        V8FunctionWatch* const collected_watch = info.GetParameter();
        collected_watch->handle.Reset();
        collected_watch->collected(collected_watch->arg);
      },
      v8::WeakCallbackType::kParameter);
  return watch;
}

void v8_functionWatchFree(V8FunctionWatchPtr watch) { delete watch; }

}  // extern "C"
