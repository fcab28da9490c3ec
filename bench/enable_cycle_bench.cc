// Resident memory over many runs of one extension's scripts, with a platform connected
// that answers every forwarded call, against the bare script engine.
//
// Cycles: the extension's one script loads console, runtime, timers and tabs, listens
// to onDisable, sets an interval and leaves a forwarded call pending; each cycle
// disables and enables it. Reloads: a script that calls kuv.runtime.reload() on every
// run, so that the extension reloads itself in a loop. Bare: one isolate with an
// extension's heap limit in which each cycle makes a context, runs a small script in it
// and releases it.
//
// Each side runs in a fresh process of this binary (memory that an earlier side freed
// stays with the process) and reports resident memory after --first cycles and after
// --cycles, the growth per cycle between the two, and at both points the host function
// records that stay after a full collection, counted once resident memory is read. The
// defaults (500 and 1,000) keep `make bench` short; the figures of interest come from
// --first=1000 --cycles=10000, a run of several minutes. Otherwise the engine collects
// when it sees fit, as in the product: the growth shows what a long run keeps.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "bench_engine_config.h"
#include "http/router.h"
#include "http/server.h"
#include "jsengine/host_function_record.h"
#include "jsengine/jsengine.h"
#include "kuv/engine/engine.h"
#include "kuv/modules/builtin_modules.h"
#include "kuv/records/library_manifest.h"
#include "platform_rig.h"
#include "sysutil/process.h"
#include "util/logger.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProbeFlag = "--probe=";
constexpr std::string_view kFirstFlag = "--first=";
constexpr std::string_view kCyclesFlag = "--cycles=";
int g_first = 500;
int g_cycles = 1000;

size_t ResidentBytes() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// What one side measured.
struct Samples {
  double resident_first = 0;  // bytes after g_first cycles
  double resident_last = 0;   // bytes after g_cycles
  double records_first = 0;   // RecordsKept after g_first cycles
  double records_last = 0;
  double seconds = 0;
};

// Live host function records once the engine has collected all its garbage: what the
// runs that have ended left behind, whenever the engine's own collection would come.
double RecordsKept() {
  jsengine::internal::CollectGarbageEverywhere();
  return static_cast<double>(jsengine::internal::LiveHostFunctionRecordCount());
}

// Counts the extension's reloads; reports nowhere else.
class CountingSession : public analytics::IAnalyticsSession,
                        public std::enable_shared_from_this<CountingSession> {
 public:
  void End() override {}
  void Event(const analytics::Event& event) override {
    if (event.id == "control.kuv.extension.reload") reloads_.fetch_add(1);
  }
  std::shared_ptr<analytics::IAnalyticsUser> GetUser() override { return nullptr; }
  std::shared_ptr<analytics::IAnalyticsSession> NewSession(const analytics::Session&) override {
    return shared_from_this();
  }
  void SetProperties(const analytics::Properties&) override {}

  int reloads() const { return reloads_.load(); }

 private:
  std::atomic<int> reloads_{0};
};

// An engine on a temporary data folder with one extension "ext" running `script`, and a
// platform connected to its channel that answers every request with 1.
class ConnectedExtension {
 public:
  explicit ConnectedExtension(const std::string& script) : folder_("kuv-enable-cycle-bench") {
    const std::string dir = folder_.path();
    WriteExtension(dir, script);
    util::LoggerOptions quiet;
    quiet.stderr_fd = devnull_;
    logger_ = *util::NewLogger(dir + "/logs", false, quiet);
    const kuv::Config config = benchengine::ConfigIn(dir);
    kuv::EngineOptions options;
    options.module_loaders = &kuv::BuiltinModuleLoaders();
    options.manage_script_engine = false;
    options.rpc.startup_queue_time = 0ms;
    engine_ = *kuv::NewEngine(config, kuv::Services{logger_, session_}, options);
    router_ = std::make_shared<http::Router>();
    if (engine_->Initialize(router_->root())) std::abort();
    server_ = std::make_unique<http::Server>(http::ServerOptions{}, router_);
    if (server_->Listen()) std::abort();
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    platform_ = std::make_unique<benchrpc::Platform>(server_->port(), "/v1/extension/rpc",
                                                     benchrpc::AnswerRequestsWithOne);
    while (engine_->rpc()->Stats().connections == 0) std::this_thread::sleep_for(1ms);
    if (engine_->Reload()) std::abort();
  }
  ~ConnectedExtension() {
    platform_.reset();
    engine_->Dispose();
    server_->Close();
    served_.wait();
    logger_.reset();
    close(devnull_);
  }
  ConnectedExtension(const ConnectedExtension&) = delete;
  ConnectedExtension& operator=(const ConnectedExtension&) = delete;

  kuv::Engine& engine() { return *engine_; }
  const CountingSession& session() const { return *session_; }

 private:
  static void WriteExtension(const std::string& dir, const std::string& script) {
    const std::string folder = dir + "/extensions/ext";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/main.js") << script;
    std::ofstream(folder + "/manifest.json")
        << R"({"manifest_version":"kuv-v1","name":"Cycles","version":"1.0.0",)"
        << R"("scripts":["main.js"],"modules":{"console":{},"timers":{},)"
        << R"("runtime":{"permissions":["reload"]},"tabs":{"permissions":["*"]}}})";
    kuv::LibraryManifest library = kuv::NewLibraryManifest();
    kuv::LibraryManifestExtension entry;
    entry.state.id = "ext";
    entry.state.path = folder;
    entry.state.enabled = true;
    library.extensions.push_back(entry);
    if (kuv::WriteLibraryManifest(library, dir)) std::abort();
  }

  benchrpc::TempFolder folder_;
  int devnull_ = open("/dev/null", O_WRONLY);
  std::shared_ptr<CountingSession> session_ = std::make_shared<CountingSession>();
  std::shared_ptr<util::Logger> logger_;
  std::shared_ptr<kuv::Engine> engine_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::future<util::Error> served_;
  std::unique_ptr<benchrpc::Platform> platform_;
};

// Runs `cycle(i)` g_cycles times, sampling after g_first of them and at the end.
template <typename Cycle>
Samples Sample(Cycle cycle) {
  Samples samples;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= g_cycles; ++i) {
    cycle(i);
    if (i == g_first) {
      samples.resident_first = static_cast<double>(ResidentBytes());
      samples.records_first = RecordsKept();
    }
  }
  samples.resident_last = static_cast<double>(ResidentBytes());
  samples.records_last = RecordsKept();
  samples.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return samples;
}

Samples ProbeDisableEnable() {
  ConnectedExtension rig(R"(
    kuv.runtime.onDisable.addListener(() => {});
    setInterval(() => {}, 1000);
    kuv.tabs.get(1).then(() => {}, () => {});
  )");
  return Sample([&](int) {
    if (rig.engine().ExtensionDisable("ext")) std::abort();
    if (rig.engine().ExtensionEnable("ext")) std::abort();
  });
}

Samples ProbeReloadLoop() {
  ConnectedExtension rig("kuv.runtime.reload();");
  return Sample([&](int i) {
    while (rig.session().reloads() < i) std::this_thread::sleep_for(100us);
  });
}

Samples ProbeBare() {
  // The heap limit of an extension's isolate: the engine sizes its heap, and so how much
  // garbage it lets build up between collections, by it.
  jsengine::IsolateOptions options;
  options.heap_limit = kuv::kScriptHeapLimit;
  auto isolate = *jsengine::NewIsolate(std::move(options));
  Samples samples = Sample([&](int) {
    auto context = *jsengine::NewContext(isolate);
    auto script =
        *jsengine::NewScriptWithOrigin(isolate, context, "var started = 1;", "main.js", false);
    auto result = script->Run(context);
    if (!result.ok()) std::abort();
    (*result)->Dispose();
    script->Dispose();
    context->Dispose();
  });
  isolate->Dispose();
  return samples;
}

// Runs the probe `name` in a new process of this binary.
Samples MeasureInFreshProcess(const std::string& name) {
  sysutil::ProcessOutput out =
      sysutil::RunProcess("/proc/self/exe", {std::string(kProbeFlag) + name,
                                             std::string(kFirstFlag) + std::to_string(g_first),
                                             std::string(kCyclesFlag) + std::to_string(g_cycles)});
  Samples samples;
  if (out.error ||
      std::sscanf(out.stdout_data.c_str(), "%lf %lf %lf %lf %lf", &samples.resident_first,
                  &samples.resident_last, &samples.records_first, &samples.records_last,
                  &samples.seconds) != 5) {
    std::fprintf(stderr, "probe %s: %s\n%s", name.c_str(), out.error.Message().c_str(),
                 out.stderr_data.c_str());
    std::abort();
  }
  return samples;
}

void Report(benchmark::State& state, const std::string& probe) {
  for (auto _ : state) {
    const Samples samples = MeasureInFreshProcess(probe);
    const std::string first = std::to_string(g_first);
    const std::string last = std::to_string(g_cycles);
    state.counters["rss_mb_at_" + first] = samples.resident_first / 1e6;
    state.counters["rss_mb_at_" + last] = samples.resident_last / 1e6;
    state.counters["bytes_per_cycle"] =
        (samples.resident_last - samples.resident_first) / (g_cycles - g_first);
    state.counters["records_at_" + first] = samples.records_first;
    state.counters["records_at_" + last] = samples.records_last;
    state.counters["ms_per_cycle"] = samples.seconds * 1e3 / g_cycles;
  }
}

void BM_DisableEnableCycles(benchmark::State& state) { Report(state, "cycles"); }
BENCHMARK(BM_DisableEnableCycles)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ReloadLoop(benchmark::State& state) { Report(state, "reloads"); }
BENCHMARK(BM_ReloadLoop)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BareContextCycles(benchmark::State& state) { Report(state, "bare"); }
BENCHMARK(BM_BareContextCycles)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::string probe;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kCyclesFlag)) {
      g_cycles = std::atoi(arg.substr(kCyclesFlag.size()).data());
    } else if (arg.starts_with(kFirstFlag)) {
      g_first = std::atoi(arg.substr(kFirstFlag.size()).data());
    } else if (arg.starts_with(kProbeFlag)) {
      probe = arg.substr(kProbeFlag.size());
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (g_first < 1 || g_cycles <= g_first) {
    std::fprintf(stderr, "--first must be at least 1 and --cycles above it\n");
    return 2;
  }
  jsengine::InitializePlatform();
  if (!jsengine::Initialize()) return 1;
  if (!probe.empty()) {
    Samples samples;
    if (probe == "cycles") {
      samples = ProbeDisableEnable();
    } else if (probe == "reloads") {
      samples = ProbeReloadLoop();
    } else if (probe == "bare") {
      samples = ProbeBare();
    } else {
      return 2;
    }
    std::printf("%.0f %.0f %.0f %.0f %.3f\n", samples.resident_first, samples.resident_last,
                samples.records_first, samples.records_last, samples.seconds);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
