// Array.prototype.fill as extension scripts have it (each context's stepped fill) against
// the engine's own fill in a bare context, in interleaved rounds of the same loop: the
// ratio is the cost of the replacement to ordinary calls.
#include <benchmark/benchmark.h>
#include <v8.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "jsengine/jsengine.h"
#include "raw_v8_engine.h"
#include "rounds.h"
#include "v8_bench_main.h"

namespace {

constexpr int kRounds = 15;
// Elements set per round, whatever the array's length.
constexpr int64_t kElementsPerRound = 8 << 20;

// Fills an array of `length` elements over and over, or makes one and fills it each
// time (the common `new Array(n).fill(0)`).
std::string FillLoop(int64_t length, bool new_array) {
  const std::string reps = std::to_string(kElementsPerRound / length);
  const std::string n = std::to_string(length);
  // In a function: the script runs again each round, and declares nothing global.
  if (new_array) {
    return "(function () { let last; for (let i = 0; i < " + reps + "; i++) last = new Array(" + n +
           ").fill(i); return last.length; })()";
  }
  return "(function () { const a = new Array(" + n + "); for (let i = 0; i < " + reps +
         "; i++) a.fill(i); return a.length; })()";
}

double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_ArrayFillAgainstEngine(benchmark::State& state) {
  const std::string loop = FillLoop(state.range(0), state.range(1) != 0);

  const jsengine::IsolatePtr iso = *jsengine::NewIsolate();
  const jsengine::ContextPtr ctx = *jsengine::NewContext(iso);
  const jsengine::ScriptPtr script =
      *jsengine::NewScriptWithOrigin(iso, ctx, loop, "fill.js", false);

  benchext::RawEngine raw;
  v8::Isolate* isolate = raw.isolate();
  std::vector<double> stepped_ms, engine_ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (util::Error err = script->RunForEffects(ctx)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    stepped_ms.push_back(MillisSince(start));

    start = std::chrono::steady_clock::now();
    {
      v8::Isolate::Scope isolate_scope(isolate);
      v8::HandleScope handle_scope(isolate);
      const v8::Local<v8::Context> context = raw.context();
      v8::Context::Scope context_scope(context);
      v8::Local<v8::Script> bare =
          v8::Script::Compile(context,
                              v8::String::NewFromUtf8(isolate, loop.c_str()).ToLocalChecked())
              .ToLocalChecked();
      if (bare->Run(context).IsEmpty()) std::abort();
    }
    engine_ms.push_back(MillisSince(start));
    state.SetIterationTime(stepped_ms.back() / 1e3);
  }
  benchutil::ReportRounds(state, "ratio", benchutil::RoundRatios(stepped_ms, engine_ms));
  state.counters["stepped_ms"] = benchutil::Median(stepped_ms);
  state.counters["engine_ms"] = benchutil::Median(engine_ms);
  script->Dispose();
  ctx->Dispose();
  iso->Dispose();
}
// {length, whether each fill makes its array}: short fills of 8 and 16 elements, and one
// step's length, the longest fill the script half does alone.
BENCHMARK(BM_ArrayFillAgainstEngine)
    ->Args({8, 0})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Args({65536, 0})
    ->Iterations(kRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

KUV_V8_BENCHMARK_MAIN();
