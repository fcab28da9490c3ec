// The binding's overhead against bare V8: host calls from a script, JSON in and out,
// and isolate plus context creation. Each binding benchmark has a raw twin.
#include <benchmark/benchmark.h>
#include <v8.h>

#include <memory>
#include <string>

#include "jsengine/jsengine.h"
#include "raw_v8_engine.h"
#include "v8_bench_main.h"

namespace {

constexpr const char* kCallLoop = "for (let i = 0; i < 1000000; i++) f(i);";

// A JSON document of about `bytes` bytes.
std::string MakeJson(size_t bytes) {
  std::string json = "[";
  for (int i = 0; json.size() < bytes; ++i) {
    if (i > 0) json += ",";
    json += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) +
            R"(","ok":true,"tags":["a","b"],"ratio":0.5})";
  }
  return json + "]";
}

using benchext::RawEngine;

// Sets the global `f` to what `make_f` makes in a raw context and runs `loop`, which
// calls it `calls` times.
template <typename MakeF>
void RunLoopBare(benchmark::State& state, MakeF make_f, const char* loop, int64_t calls) {
  RawEngine engine;
  v8::Isolate* isolate = engine.isolate();
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handle_scope(isolate);
  v8::Local<v8::Context> context = engine.context();
  v8::Context::Scope context_scope(context);
  const v8::Local<v8::Function> fn = make_f(isolate, context);
  context->Global()->Set(context, v8::String::NewFromUtf8Literal(isolate, "f"), fn).Check();
  v8::Local<v8::Script> script =
      v8::Script::Compile(context, v8::String::NewFromUtf8(isolate, loop).ToLocalChecked())
          .ToLocalChecked();
  for (auto _ : state) {
    v8::HandleScope loop_scope(isolate);
    benchmark::DoNotOptimize(script->Run(context));
  }
  state.SetItemsProcessed(state.iterations() * calls);
}

struct BindingEngine {
  BindingEngine() {
    iso = *jsengine::NewIsolate();
    ctx = *jsengine::NewContext(iso);
  }
  ~BindingEngine() {
    ctx->Dispose();
    iso->Dispose();
  }
  jsengine::IsolatePtr iso;
  jsengine::ContextPtr ctx;
};

// Installs `callback` as the global `f` and runs `loop`, which calls it `calls` times.
void RunLoopThroughBinding(benchmark::State& state, jsengine::HostCallback callback,
                           const char* loop, int64_t calls) {
  BindingEngine engine;
  auto fn = *jsengine::NewFunction(engine.iso, engine.ctx, std::move(callback));
  auto global = *engine.ctx->Global();
  global->SetProperty(engine.ctx, "f", fn);
  auto script = *jsengine::NewScriptWithOrigin(engine.iso, engine.ctx, loop, "b.js", false);
  for (auto _ : state) {
    auto result = script->Run(engine.ctx);
    if (!result.ok()) state.SkipWithError(result.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * calls);
  script->Dispose();
  global->Dispose();
  fn->Dispose();
}

void BM_HostCallThroughBinding(benchmark::State& state) {
  RunLoopThroughBinding(
      state, [](jsengine::FunctionCallbackInfo&) {}, kCallLoop, 1000000);
}
BENCHMARK(BM_HostCallThroughBinding)->Unit(benchmark::kMillisecond);

void BM_HostCallBareTemplate(benchmark::State& state) {
  RunLoopBare(
      state,
      [](v8::Isolate* isolate, v8::Local<v8::Context> context) {
        return v8::FunctionTemplate::New(isolate, [](const v8::FunctionCallbackInfo<v8::Value>&) {})
            ->GetFunction(context)
            .ToLocalChecked();
      },
      kCallLoop, 1000000);
}
BENCHMARK(BM_HostCallBareTemplate)->Unit(benchmark::kMillisecond);

// The same loop over a bare function made with Function::New, as the binding's host
// functions are.
void BM_HostCallBareFunction(benchmark::State& state) {
  RunLoopBare(
      state,
      [](v8::Isolate*, v8::Local<v8::Context> context) {
        return v8::Function::New(context, [](const v8::FunctionCallbackInfo<v8::Value>&) {})
            .ToLocalChecked();
      },
      kCallLoop, 1000000);
}
BENCHMARK(BM_HostCallBareFunction)->Unit(benchmark::kMillisecond);

// The floor of the binding's route shape in bare V8: the record's address in an external
// value, read on every call, and one call through the record's entry point. What the
// binding costs beyond this is its own dispatch (the std::function and the call
// information).
struct BareRecord {
  void (*entry)(const v8::FunctionCallbackInfo<v8::Value>&);
};

void BM_HostCallBareExternalRoute(benchmark::State& state) {
  static BareRecord record{[](const v8::FunctionCallbackInfo<v8::Value>&) {}};
  benchmark::DoNotOptimize(record.entry);
  RunLoopBare(
      state,
      [](v8::Isolate* isolate, v8::Local<v8::Context> context) {
        return v8::Function::New(
                   context,
                   [](const v8::FunctionCallbackInfo<v8::Value>& info) {
                     static_cast<BareRecord*>(info.Data().As<v8::External>()->Value())->entry(info);
                   },
                   v8::External::New(isolate, &record))
            .ToLocalChecked();
      },
      kCallLoop, 1000000);
}
BENCHMARK(BM_HostCallBareExternalRoute)->Unit(benchmark::kMillisecond);

// A host function as the system's modules write them: it reads its argument and returns
// it, through the binding and in bare V8.
constexpr const char* kEchoLoop = "for (let i = 0; i < 100000; i++) f(i);";

void BM_HostEchoThroughBinding(benchmark::State& state) {
  RunLoopThroughBinding(
      state,
      [](jsengine::FunctionCallbackInfo& info) {
        auto arg = info.Get(0);
        if (!arg.ok()) return;
        info.SetReturnValue(*arg);
        (*arg)->Dispose();
      },
      kEchoLoop, 100000);
}
BENCHMARK(BM_HostEchoThroughBinding)->Unit(benchmark::kMillisecond);

void BM_HostEchoBare(benchmark::State& state) {
  RunLoopBare(
      state,
      [](v8::Isolate*, v8::Local<v8::Context> context) {
        return v8::Function::New(context,
                                 [](const v8::FunctionCallbackInfo<v8::Value>& info) {
                                   info.GetReturnValue().Set(info[0]);
                                 })
            .ToLocalChecked();
      },
      kEchoLoop, 100000);
}
BENCHMARK(BM_HostEchoBare)->Unit(benchmark::kMillisecond);

void BM_JsonThroughBinding(benchmark::State& state) {
  BindingEngine engine;
  const std::string json = MakeJson(state.range(0));
  for (auto _ : state) {
    auto value = jsengine::NewValueJSON(engine.iso, engine.ctx, json);
    auto text = (*value)->JSONStringify(engine.ctx);
    benchmark::DoNotOptimize(text->size());
    (*value)->Dispose();
  }
  state.SetBytesProcessed(state.iterations() * json.size());
}
BENCHMARK(BM_JsonThroughBinding)->Arg(1 << 10)->Arg(100 << 10);

// The lower bound of the binding's JSON: V8's own parse and stringify of the same
// document, with no copy of the text in or out.
void BM_JsonRaw(benchmark::State& state) {
  RawEngine engine;
  const std::string json = MakeJson(state.range(0));
  v8::Isolate* isolate = engine.isolate();
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handle_scope(isolate);
  v8::Local<v8::Context> context = engine.context();
  v8::Context::Scope context_scope(context);
  const v8::Local<v8::String> source =
      v8::String::NewFromUtf8(isolate, json.c_str(), v8::NewStringType::kNormal,
                              static_cast<int>(json.size()))
          .ToLocalChecked();
  for (auto _ : state) {
    v8::HandleScope loop_scope(isolate);
    v8::Local<v8::Value> value = v8::JSON::Parse(context, source).ToLocalChecked();
    v8::Local<v8::String> text = v8::JSON::Stringify(context, value).ToLocalChecked();
    benchmark::DoNotOptimize(text->Length());
  }
  state.SetBytesProcessed(state.iterations() * json.size());
}
BENCHMARK(BM_JsonRaw)->Arg(1 << 10)->Arg(100 << 10);

void BM_IsolateAndContextThroughBinding(benchmark::State& state) {
  for (auto _ : state) {
    BindingEngine engine;
    benchmark::DoNotOptimize(engine.ctx.get());
  }
}
BENCHMARK(BM_IsolateAndContextThroughBinding)->Unit(benchmark::kMillisecond);

void BM_IsolateAndContextRaw(benchmark::State& state) {
  for (auto _ : state) {
    RawEngine engine;
    benchmark::DoNotOptimize(engine.isolate());
  }
}
BENCHMARK(BM_IsolateAndContextRaw)->Unit(benchmark::kMillisecond);

}  // namespace

KUV_V8_BENCHMARK_MAIN();
