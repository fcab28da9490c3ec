// What the module context adds to a script call.
//
// Forwarded calls: a script awaits 10,000 calls of `kuv.tabs.get` one after the other,
// each answered by an in-process platform that echoes its params, next to the same
// number of bare request/answer round trips through the RPC service.
//
// Synchronous host functions: a script loop calling a function made by the module
// context (arguments converted, an answer produced and converted) next to a bare host
// function of the binding.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context_switches.h"
#include "jsengine/jsengine.h"
#include "kuv/rpc/rpc_service.h"
#include "kuv/script/module_context.h"
#include "platform_rig.h"
#include "script_root.h"
#include "util/json.h"
#include "util/logger.h"
#include "v8_bench_main.h"

namespace {

using namespace std::chrono_literals;

// Runs two groups of measurements on one kind of rig, which ties a script's isolate and context to
// an RPC channel through a module context. The forwarded pair sends one request at a time and
// waits for its answer before the next, from a script or straight from C++, and both share one
// report of time and context switches per call. The three host-function benchmarks run the same
// script text and differ only in how the global `f` was made. Each benchmark builds its own rig
// before its timed loop, so setup stays out of the times.
constexpr int kForwardedCalls = 10'000;
// Used both in the script's loop bound and in the per-call counters, so the two stay in step when
// it changes.
constexpr int kHostCalls = 100'000;

// A web server with the RPC service, the echoing platform connected to it, and one
// script with a module context for "tabs".
class Rig : public benchscript::ScriptRoot {
 public:
  // The base class is built first and channel_ next, so the isolate, the context and the RPC
  // service all exist by the time the body hands them to the module context.
  Rig() : channel_("module_context_bench", benchrpc::EchoParams) {
    kuv::ModuleContextFields fields;
    fields.logger = channel_.logger();
    fields.rpc = channel_.service();
    fields.module = "tabs";
    // The awaiting script checks for this exact text in the echoed params.
    fields.extension = "ext";
    fields.isolate = isolate();
    fields.context = context();
    fields.global = global();
    fields.kuv = kuv();
    module_ = kuv::ModuleContext::New(std::move(fields));
  }

  const std::shared_ptr<kuv::RPCService>& service() const { return channel_.service(); }
  const std::shared_ptr<kuv::ModuleContext>& module() const { return module_; }

 private:
  // Declared before module_, so it is destroyed after the rig has dropped its reference to the
  // module context that uses its logger and service.
  benchrpc::PlatformRig channel_;
  std::shared_ptr<kuv::ModuleContext> module_;
};

// Takes the switch count the caller read just before its loop, so that switches during setup are
// left out.
void ReportPerCall(benchmark::State& state, double switches_before) {
  const double calls = static_cast<double>(state.iterations()) * kForwardedCalls;
  // An inverted rate is seconds per call: 3 iterations are 30,000 calls, and 1.5 s for them gives
  // 0.00005 s, printed as 50u. Both callers ask for real time, so waiting for the answer counts.
  state.counters["per_call_us"] =
      benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                         benchmark::Counter::kIs1000);
  state.counters["switches_per_call"] =
      (benchutil::ProcessContextSwitches() - switches_before) / calls;
}

void BM_ForwardedCallsAwaited(benchmark::State& state) {
  Rig rig;
  std::vector<util::Error> errors;
  jsengine::ObjectPtr tabs = rig.module()->NewObject(errors);
  rig.Keep(rig.module()->NewFunctionRPC("get", "kuv.tabs.get", errors, tabs));
  rig.Keep(tabs);
  rig.kuv()->SetProperty(rig.module()->context(), "tabs", tabs);
  const double switches_before = benchutil::ProcessContextSwitches();
  for (auto _ : state) {
    // The echo starts with the extension's name, ahead of the loop's number, so destructuring
    // takes that name as `id`. A wrong one rejects the async function before it reaches
    // finished().
    rig.RunUntilFinished("(async () => { for (let i = 0; i < " + std::to_string(kForwardedCalls) +
                         "; i++) { const [id] = await kuv.tabs.get(i); if (id !== 'ext') throw "
                         "id; } finished(); })()");
  }
  ReportPerCall(state, switches_before);
}
BENCHMARK(BM_ForwardedCallsAwaited)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareRPCRoundTrips(benchmark::State& state) {
  Rig rig;
  std::mutex mu;
  std::condition_variable answered_cv;
  bool answered = false;
  const double switches_before = benchutil::ProcessContextSwitches();
  for (auto _ : state) {
    for (int i = 0; i < kForwardedCalls; ++i) {
      // Cleared before sending, since the answer may arrive before SendRequest returns; clearing
      // it afterwards could wipe out that answer and leave the wait below hanging. No request is
      // outstanding here, so nothing else touches the flag.
      answered = false;
      util::Error err = rig.service()->SendRequest(
          "ext", "kuv.tabs.get", {util::JsonValue(i)},
          [&](std::optional<util::JsonValue>, std::optional<kuv::RPCError>) {
            // Setting the flag and notifying under the lock keeps the waiter from returning, and
            // the condition variable from being destroyed, while the notification is still under
            // way.
            std::lock_guard lock(mu);
            answered = true;
            answered_cv.notify_all();
          });
      // A request that was not sent might never be answered, and the wait has no timeout.
      if (err) std::abort();
      std::unique_lock lock(mu);
      // The predicate covers an answer that came before the wait began, as well as spurious
      // wakeups.
      answered_cv.wait(lock, [&] { return answered; });
    }
  }
  ReportPerCall(state, switches_before);
}
BENCHMARK(BM_BareRPCRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

// Passes a number and a string, so a binding that converts arguments has two kinds to handle on
// each call.
const std::string kHostLoop =
    "for (let i = 0; i < " + std::to_string(kHostCalls) + "; i++) f(i, 'x');";

void BM_HostFunctionThroughModuleContext(benchmark::State& state) {
  Rig rig;
  std::vector<util::Error> errors;
  const std::shared_ptr<kuv::ModuleContext>& module = rig.module();
  // The lambda refers to the rig's own pointer, which outlives the timed loop, and so takes no
  // further reference to the module context.
  rig.Keep(module->NewFunction(
      "f", errors, module->global(), [&module](jsengine::FunctionCallbackInfo& info) {
        module->FunctionReturn("kuv.bench.f", info,
                               [](const std::vector<jsengine::ValuePtr>& args) {
                                 // Answers 2 for this loop's calls, the same number the bare
                                 // function gets from info.Length().
                                 return util::JsonValue(static_cast<int>(args.size()));
                               });
      }));
  for (auto _ : state) rig.RunAndRelease(kHostLoop);
  // Real time is not asked for here, so the rate is over the benchmark thread's CPU time: 3
  // iterations are 300,000 calls, and 0.03 s for them is 100 ns each.
  state.counters["per_call_ns"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kHostCalls,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_HostFunctionThroughModuleContext)->Unit(benchmark::kMillisecond);

void BM_HostFunctionUndefinedThroughModuleContext(benchmark::State& state) {
  Rig rig;
  std::vector<util::Error> errors;
  const std::shared_ptr<kuv::ModuleContext>& module = rig.module();
  rig.Keep(module->NewFunction(
      "f", errors, module->global(), [&module](jsengine::FunctionCallbackInfo& info) {
        module->FunctionReturnUndefined(
            "kuv.bench.f", info,
            [](const std::vector<jsengine::ValuePtr>&) { return util::Error(); });
      }));
  for (auto _ : state) rig.RunAndRelease(kHostLoop);
  state.counters["per_call_ns"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kHostCalls,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_HostFunctionUndefinedThroughModuleContext)->Unit(benchmark::kMillisecond);

void BM_HostFunctionBareBinding(benchmark::State& state) {
  Rig rig;
  rig.Install("f",
              [](jsengine::FunctionCallbackInfo& info) { info.SetReturnInt32(info.Length()); });
  for (auto _ : state) rig.RunAndRelease(kHostLoop);
  state.counters["per_call_ns"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kHostCalls,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_HostFunctionBareBinding)->Unit(benchmark::kMillisecond);

}  // namespace

KUV_V8_BENCHMARK_MAIN();
