// The extension engine against the bare script engine, in one binary and one run.
//
// Enabling: the first enable of an extension whose one script loads every built-in
// module (a fresh isolate, its context, `kuv`, module instances, the script run, the
// library saved), next to making a bare isolate with one context, in interleaved
// rounds; the re-enable of the same extension (whose isolate `Disable` kept) beside it.
//
// Memory: resident memory added per enabled extension with 100 installed, next to the
// memory added per bare isolate with one context (counters "bytes_per_item"). Each side
// is measured in a fresh run of this binary: memory that the other side (or any earlier
// benchmark) freed stays with the process and would make whatever comes later look
// cheaper than it is.
//
// Listing: one page of 100 extension states with 500 installed.
//
// Hand-over: a short run of script handed to the thread that runs scripts for the holder
// of the engine's lock, next to the same run on the calling thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bare_isolates.h"
#include "bench_engine_config.h"
#include "bench_extensions.h"
#include "http/router.h"
#include "jsengine/jsengine.h"
#include "kuv/api/module_loaders.h"
#include "kuv/engine/engine.h"
#include "kuv/engine/script_runner.h"
#include "kuv/modules/builtin_modules.h"
#include "kuv/records/library_manifest.h"
#include "rounds.h"
#include "sysutil/process.h"
#include "util/file.h"
#include "util/logger.h"

namespace {

using namespace std::chrono_literals;

// Reports nowhere: the benchmark measures the engine, not the analytics service.
class QuietSession : public analytics::IAnalyticsSession,
                     public std::enable_shared_from_this<QuietSession> {
 public:
  void End() override {}
  void Event(const analytics::Event&) override {}
  std::shared_ptr<analytics::IAnalyticsUser> GetUser() override { return nullptr; }
  std::shared_ptr<analytics::IAnalyticsSession> NewSession(const analytics::Session&) override {
    return shared_from_this();
  }
  void SetProperties(const analytics::Properties&) override {}
};

// A data folder with the engine on it, removed at the end.
class BenchEngine {
 public:
  BenchEngine() {
    char pattern[] = "/tmp/kuv-engine-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    auto logger = util::NewLogger(dir_ + "/logs", false, {});
    if (!logger.ok()) std::abort();
    logger_ = *logger;
    const kuv::Config config = benchengine::ConfigIn(dir_);
    kuv::EngineOptions options;
    options.module_loaders = &kuv::BuiltinModuleLoaders();
    options.manage_script_engine = false;
    options.rpc.startup_queue_time = 0ms;
    auto engine =
        kuv::NewEngine(config, kuv::Services{logger_, std::make_shared<QuietSession>()}, options);
    if (!engine.ok()) std::abort();
    engine_ = *engine;
    router_ = std::make_shared<http::Router>();
    if (engine_->Initialize(router_->root())) std::abort();
  }
  ~BenchEngine() {
    engine_->Dispose();
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  kuv::Engine& engine() { return *engine_; }

  // Writes `count` extensions whose one script loads every built-in module, lists them
  // in the library and reloads.
  void Install(int count, bool enabled, bool with_script) {
    benchext::WriteExtensions(dir_,
                              {.count = count, .enabled = enabled, .with_script = with_script});
    if (engine_->Reload()) std::abort();
  }

 private:
  std::string dir_;
  std::shared_ptr<util::Logger> logger_;
  std::shared_ptr<kuv::Engine> engine_;
  std::shared_ptr<http::Router> router_;
};

size_t ResidentBytes() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

constexpr int kEnableRounds = 12;

double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Interleaved rounds of: the first enable of an extension never enabled before (a fresh
// isolate), a bare isolate with one context made, and the re-enable of that extension,
// whose isolate `Disable` kept.
void BM_EnableAgainstBareIsolate(benchmark::State& state) {
  BenchEngine bench;
  bench.Install(kEnableRounds, /*enabled=*/false, /*with_script=*/true);
  std::vector<double> first_ms, bare_ms, reenable_ms;
  int round = 0;
  for (auto _ : state) {
    const std::string id = "ext" + std::to_string(round++ % kEnableRounds);
    auto start = std::chrono::steady_clock::now();
    if (bench.engine().ExtensionEnable(id)) std::abort();
    first_ms.push_back(MillisSince(start));

    start = std::chrono::steady_clock::now();
    {
      auto isolate = jsengine::NewIsolate();
      if (!isolate.ok()) std::abort();
      auto context = jsengine::NewContext(*isolate);
      if (!context.ok()) std::abort();
      bare_ms.push_back(MillisSince(start));
      (*context)->Dispose();
      (*isolate)->Dispose();
    }

    if (bench.engine().ExtensionDisable(id)) std::abort();
    start = std::chrono::steady_clock::now();
    if (bench.engine().ExtensionEnable(id)) std::abort();
    reenable_ms.push_back(MillisSince(start));
    state.SetIterationTime(first_ms.back() / 1e3);
  }
  benchutil::ReportRounds(state, "ratio_first_enable", benchutil::RoundRatios(first_ms, bare_ms));
  benchutil::ReportRounds(state, "ratio_reenable", benchutil::RoundRatios(reenable_ms, bare_ms));
  state.counters["first_enable_ms"] = benchutil::Median(first_ms);
  state.counters["reenable_ms"] = benchutil::Median(reenable_ms);
  state.counters["bare_isolate_ms"] = benchutil::Median(bare_ms);
  state.counters["modules"] = static_cast<double>(kuv::BuiltinModuleLoaders().size());
}
BENCHMARK(BM_EnableAgainstBareIsolate)
    ->Iterations(kEnableRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

constexpr int kHandOffRounds = 2000;

// One short run of script handed to the engine's script runner, as every run for the
// holder of the engine's lock is (a top-level run, a lifecycle listener), next to the
// same run made on the calling thread, in interleaved rounds. Its extra is a thread's
// wake-up each way and the engine taking the isolate over on the other thread.
void BM_ScriptHandOffAgainstInPlace(benchmark::State& state) {
  auto isolate = jsengine::NewIsolate();
  if (!isolate.ok()) std::abort();
  auto context = jsengine::NewContext(*isolate);
  if (!context.ok()) std::abort();
  auto script = jsengine::NewScriptWithOrigin(*isolate, *context, "var n = (n || 0) + 1;",
                                              "bench.js", /*eager=*/false);
  if (!script.ok()) std::abort();
  const jsengine::ScriptPtr run = *script;
  const jsengine::ContextPtr ctx = *context;
  const kuv::EngineOptions defaults;
  kuv::ScriptRunner runner(kuv::kScriptRunLimit, defaults.stopped_run_grace,
                           defaults.end_stopped_run_grace);
  std::vector<double> handed_us, in_place_us;
  for (auto _ : state) {
    for (int round = 0; round < kHandOffRounds; ++round) {
      auto start = std::chrono::steady_clock::now();
      if (!runner.Run(*isolate, [run, ctx] { (void)run->RunForEffects(ctx); })) std::abort();
      handed_us.push_back(MillisSince(start) * 1e3);
      start = std::chrono::steady_clock::now();
      (void)run->RunForEffects(ctx);
      in_place_us.push_back(MillisSince(start) * 1e3);
    }
  }
  state.counters["handed_us"] = benchutil::Median(handed_us);
  state.counters["in_place_us"] = benchutil::Median(in_place_us);
  run->Dispose();
  ctx->Dispose();
  (*isolate)->Dispose();
}
BENCHMARK(BM_ScriptHandOffAgainstInPlace)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kMemoryCount = 100;
constexpr std::string_view kMemoryProbeFlag = "--memory_probe=";

// Resident bytes added per enabled extension whose one script loads every module.
double ProbeEnabledExtensions() {
  BenchEngine bench;
  const size_t before = ResidentBytes();
  bench.Install(kMemoryCount, /*enabled=*/true, /*with_script=*/true);
  const size_t after = ResidentBytes();
  return static_cast<double>(after - before) / kMemoryCount;
}

// Resident bytes added per bare isolate with one context.
double ProbeBareIsolatesAndContexts() {
  const size_t before = ResidentBytes();
  benchext::BareIsolates bare(kMemoryCount);
  const size_t after = ResidentBytes();
  return static_cast<double>(after - before) / kMemoryCount;
}

// Runs the probe `name` in a new process of this binary and returns what it measured.
double MeasureInFreshProcess(const std::string& name) {
  sysutil::ProcessOutput out =
      sysutil::RunProcess("/proc/self/exe", {std::string(kMemoryProbeFlag) + name});
  if (out.error) {
    std::fprintf(stderr, "memory probe %s: %s\n%s", name.c_str(), out.error.Message().c_str(),
                 out.stderr_data.c_str());
    std::abort();
  }
  return std::strtod(out.stdout_data.c_str(), nullptr);
}

void BM_MemoryPerEnabledExtension(benchmark::State& state) {
  for (auto _ : state) {
    state.counters["bytes_per_item"] = MeasureInFreshProcess("extension");
  }
}
BENCHMARK(BM_MemoryPerEnabledExtension)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MemoryPerBareIsolateAndContext(benchmark::State& state) {
  for (auto _ : state) {
    state.counters["bytes_per_item"] = MeasureInFreshProcess("bare");
  }
}
BENCHMARK(BM_MemoryPerBareIsolateAndContext)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ExtensionListOf500(benchmark::State& state) {
  BenchEngine bench;
  bench.Install(500, /*enabled=*/false, /*with_script=*/false);
  for (auto _ : state) {
    kuv::Page<kuv::ExtensionState> page = bench.engine().ExtensionGetList(100, 0);
    if (page.list.size() != 100 || page.total != 500) std::abort();
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ExtensionListOf500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  jsengine::InitializePlatform();
  if (!jsengine::Initialize()) return 1;
  if (argc == 2 && std::string_view(argv[1]).starts_with(kMemoryProbeFlag)) {
    const std::string_view probe = std::string_view(argv[1]).substr(kMemoryProbeFlag.size());
    double bytes = 0;
    if (probe == "extension") {
      bytes = ProbeEnabledExtensions();
    } else if (probe == "bare") {
      bytes = ProbeBareIsolatesAndContexts();
    } else {
      return 2;
    }
    std::printf("%.0f\n", bytes);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
