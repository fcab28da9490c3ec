// What the built-in modules cost next to the bare work they wrap, each pair in one run:
//
// - Timers: 100 intervals of 10 ms running for 5 s. The process's CPU time per firing
//   against a bare call of the same script function from C++ (the binding's call,
//   which takes the isolate's locker), and the median lateness of a firing behind its
//   interval ("cpu_ratio", "median_lateness_us").
// - Console: lines per second of `console.log("x", 1)` from a script, until the last
//   line is written and its notice sent, against the raw logger writing the same line
//   ("lines_ratio").
// - Forwarded calls: `await kuv.tabs.get(1)` answered at once by a platform on the RPC
//   channel, against a bare WebSocket echo round trip between two sockets of this
//   process, asynchronous on both ends as the program and the platform run them
//   ("ratio_async", the baseline), and blocking on both ends ("ratio_blocking", a lower
//   bound beside it); medians over interleaved rounds, with "_lo" and "_hi" the lowest
//   and highest round.
// - Platform events: a platform's "kuv.tabs.onCreated.dispatch" to a script whose
//   listener throws, so that each is answered, one at a time on a connection of its own,
//   against the same bare echo round trip ("ratio_async"): the event's way to the
//   script's queue and its listener, and the answer's way back.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bare_websocket.h"
#include "context_switches.h"
#include "jsengine/jsengine.h"
#include "kuv/modules/builtin_modules.h"
#include "kuv/rpc/rpc_service.h"
#include "kuv/script/module_context.h"
#include "platform_rig.h"
#include "rounds.h"
#include "script_root.h"
#include "util/logger.h"
#include "v8_bench_main.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CPU time of the whole process: every thread a firing wakes counts.
double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A web server with the RPC service and the platform connected, one script with its
// root object, and the built-in modules to load into it.
class Rig : public benchscript::ScriptRoot {
 public:
  explicit Rig(benchrpc::Platform::Answer answer = benchrpc::AnswerOne)
      : channel_("modules_bench", std::move(answer)) {
    tasks_ = kuv::ScriptTaskQueue::New();
  }

  ~Rig() {
    for (const auto& instance : instances_) instance->Unload();
    Drain();
  }

  void Load(const std::string& module_id) {
    const kuv::ModuleLoaderConstructor* constructor = kuv::BuiltinModuleLoaders().Find(module_id);
    auto loader = (*constructor)(kuv::ModuleLoaderEngine{}, {});
    auto instance = loader->Load(kuv::ModuleContext::New(kuv::ModuleContextFields{
                                     .engine = nullptr,
                                     .logger = channel_.logger(),
                                     .rpc = channel_.service(),
                                     .module = module_id,
                                     .version = "",
                                     .extension = "ext",
                                     .manifest = {},
                                     .isolate = isolate(),
                                     .context = context(),
                                     .global = global(),
                                     .kuv = kuv(),
                                     .tasks = tasks_,
                                     .pending_calls = nullptr,
                                     .platform_lane = nullptr,
                                     .engine_work = nullptr,
                                 }),
                                 {});
    if (!instance.ok()) std::abort();
    instances_.push_back(*instance);
  }

  // Waits until every task the script's queue holds has run.
  void Drain() {
    std::promise<void> done;
    tasks_->Post([&done] { done.set_value(); });
    done.get_future().wait();
  }

  const std::shared_ptr<util::Logger>& logger() const { return channel_.logger(); }
  const benchrpc::Platform& platform() const { return channel_.platform(); }
  uint16_t port() const { return channel_.port(); }

 private:
  benchrpc::PlatformRig channel_;
  std::shared_ptr<kuv::ScriptTaskQueue> tasks_;
  std::vector<std::shared_ptr<kuv::IModuleInstance>> instances_;
};

constexpr int kIntervals = 100;
constexpr auto kIntervalPeriod = 10ms;
constexpr auto kIntervalRun = 5s;
constexpr int kBareCalls = 200'000;

void BM_IntervalsAgainstBareCalls(benchmark::State& state) {
  Rig rig;
  rig.Load("timers");
  // Each firing records when it ran; the bare calls run the same function body.
  std::mutex mu;
  std::vector<std::vector<Clock::time_point>> firings(kIntervals);
  bool recording = false;
  rig.Install("tick", [&](jsengine::FunctionCallbackInfo& info) {
    auto index = info.Get(0);
    const int i = index.ok() ? static_cast<int>((*index)->AsInteger(rig.context())) : 0;
    if (index.ok()) (*index)->Dispose();
    std::lock_guard lock(mu);
    if (recording && i >= 0 && i < kIntervals) firings[i].push_back(Clock::now());
  });
  const jsengine::ValuePtr made = rig.Run("(() => tick(-1))");
  const jsengine::FunctionPtr body = *made->CastToFunction();
  made->Dispose();

  for (auto _ : state) {
    // The bare call: the same kind of function, called from C++ under the locker.
    const double bare_start = ProcessCpuSeconds();
    for (int i = 0; i < kBareCalls; ++i) {
      auto returned = body->Call(rig.context(), rig.global(), {});
      if (returned.ok()) (*returned)->Dispose();
    }
    const double bare_cpu = (ProcessCpuSeconds() - bare_start) / kBareCalls;

    {
      std::lock_guard lock(mu);
      recording = true;
    }
    const double timers_start = ProcessCpuSeconds();
    rig.RunAndRelease("var ids = []; for (let i = 0; i < " + std::to_string(kIntervals) +
                      "; i++) { const n = i; ids.push(setInterval(() => tick(n), " +
                      std::to_string(kIntervalPeriod.count()) + ")); }");
    std::this_thread::sleep_for(kIntervalRun);
    rig.RunAndRelease("for (const id of ids) clearInterval(id);");
    const double timers_cpu = ProcessCpuSeconds() - timers_start;
    std::vector<double> lateness;
    {
      std::lock_guard lock(mu);
      recording = false;
      for (const auto& times : firings) {
        for (size_t k = 1; k < times.size(); ++k) {
          lateness.push_back(
              std::chrono::duration<double, std::micro>(times[k] - times[k - 1] - kIntervalPeriod)
                  .count());
        }
      }
    }
    std::size_t fired = 0;
    for (const auto& times : firings) fired += times.size();
    std::sort(lateness.begin(), lateness.end());
    const double per_firing = fired ? timers_cpu / static_cast<double>(fired) : 0;
    state.counters["firings"] = static_cast<double>(fired);
    state.counters["cpu_per_firing_us"] = per_firing * 1e6;
    state.counters["bare_call_us"] = bare_cpu * 1e6;
    state.counters["cpu_ratio"] = bare_cpu > 0 ? per_firing / bare_cpu : 0;
    state.counters["median_lateness_us"] = lateness.empty() ? 0 : lateness[lateness.size() / 2];
  }
  body->Dispose();
}
BENCHMARK(BM_IntervalsAgainstBareCalls)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

constexpr int kLines = 200'000;

void BM_ConsoleLogAgainstRawLogger(benchmark::State& state) {
  Rig rig;
  rig.Load("console");
  for (auto _ : state) {
    const Clock::time_point raw_start = Clock::now();
    for (int i = 0; i < kLines; ++i) rig.logger()->Info("ext/console: console.log: x, 1");
    const double raw_seconds = std::chrono::duration<double>(Clock::now() - raw_start).count();

    const Clock::time_point console_start = Clock::now();
    rig.RunAndRelease("for (let i = 0; i < " + std::to_string(kLines) +
                      "; i++) console.log('x', 1);");
    rig.Drain();
    const double console_seconds =
        std::chrono::duration<double>(Clock::now() - console_start).count();

    state.counters["raw_lines_per_s"] = kLines / raw_seconds;
    state.counters["console_lines_per_s"] = kLines / console_seconds;
    state.counters["lines_ratio"] = raw_seconds / console_seconds;
  }
}
BENCHMARK(BM_ConsoleLogAgainstRawLogger)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int kRoundTrips = 10'000;

void BM_ForwardedCallAgainstBareWebSocket(benchmark::State& state) {
  Rig rig;
  rig.Load("tabs");
  benchrpc::AsyncEchoPair async_pair;
  std::vector<double> forwarded_us, async_us, blocking_us;
  std::vector<double> switches, async_switches, blocking_switches;
  for (auto _ : state) {
    const benchrpc::RoundTrips async_bare = async_pair.Run(kRoundTrips);
    const benchrpc::RoundTrips blocking_bare = benchrpc::BlockingEchoRoundTrips(kRoundTrips);
    const double switches_before = benchutil::ProcessContextSwitches();
    const Clock::time_point start = Clock::now();
    rig.RunUntilFinished("(async () => { for (let i = 0; i < " + std::to_string(kRoundTrips) +
                         "; i++) { if (await kuv.tabs.get(1) !== 1) throw i; } finished(); })()");
    forwarded_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                           kRoundTrips);
    switches.push_back((benchutil::ProcessContextSwitches() - switches_before) / kRoundTrips);
    async_us.push_back(async_bare.micros);
    async_switches.push_back(async_bare.switches);
    blocking_us.push_back(blocking_bare.micros);
    blocking_switches.push_back(blocking_bare.switches);
  }
  benchutil::ReportRounds(state, "ratio_async", benchutil::RoundRatios(forwarded_us, async_us));
  benchutil::ReportRounds(state, "ratio_blocking",
                          benchutil::RoundRatios(forwarded_us, blocking_us));
  state.counters["forwarded_call_us"] = benchutil::Median(forwarded_us);
  state.counters["bare_async_us"] = benchutil::Median(async_us);
  state.counters["bare_blocking_us"] = benchutil::Median(blocking_us);
  state.counters["switches_per_call"] = benchutil::Median(switches);
  state.counters["bare_async_switches"] = benchutil::Median(async_switches);
  state.counters["bare_blocking_switches"] = benchutil::Median(blocking_switches);
}
BENCHMARK(BM_ForwardedCallAgainstBareWebSocket)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int kEvents = 5'000;

void BM_PlatformEventAgainstBareWebSocket(benchmark::State& state) {
  // The rig's own platform hears every answer too, and leaves it.
  Rig rig([](const std::string&) { return std::string(); });
  rig.Load("tabs");
  rig.RunAndRelease("kuv.tabs.onCreated.addListener(n => { throw n; })");
  benchrpc::AsyncEchoPair async_pair;
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), rig.port()});
  ws.handshake("127.0.0.1:" + std::to_string(rig.port()), "/v1/extension/rpc");
  ws.text(true);
  boost::beast::flat_buffer buffer;
  std::vector<double> event_us, async_us;
  for (auto _ : state) {
    const benchrpc::RoundTrips async_bare = async_pair.Run(kEvents);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      const std::string id = std::to_string(i);
      ws.write(boost::asio::buffer(R"({"method":"kuv.tabs.onCreated.dispatch","params":["ext",)" +
                                   id + R"(],"id":")" + id + "\"}"));
      ws.read(buffer);
      if (boost::beast::buffers_to_string(buffer.data()).find(R"("error")") == std::string::npos) {
        std::abort();
      }
      buffer.consume(buffer.size());
    }
    event_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                       kEvents);
    async_us.push_back(async_bare.micros);
  }
  benchutil::ReportRounds(state, "ratio_async", benchutil::RoundRatios(event_us, async_us));
  state.counters["event_us"] = benchutil::Median(event_us);
  state.counters["bare_async_us"] = benchutil::Median(async_us);
  boost::beast::error_code ignored;
  ws.next_layer().close(ignored);
}
BENCHMARK(BM_PlatformEventAgainstBareWebSocket)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

KUV_V8_BENCHMARK_MAIN();
