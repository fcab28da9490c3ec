// Throughput of the extension list route (100 installed extensions on the real engine,
// a page of 20) next to the ping route of the same server, both under 32 kept-alive
// connections in the same run. The list's rate as a share of the ping's is the figure
// to watch ("ratio_to_ping").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bench_engine_config.h"
#include "kuv/engine/engine.h"
#include "kuv/modules/builtin_modules.h"
#include "kuv/records/library_manifest.h"
#include "util/logger.h"
#include "web/server.h"
#include "wrk_load.h"

namespace {

constexpr int kConnections = 32;
constexpr int kSeconds = 3;
constexpr int kExtensions = 100;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The process as it serves: the real engine with its library on a temporary data
// folder, and the web server with every route on it.
class InstalledServer {
 public:
  InstalledServer() {
    char pattern[] = "/tmp/routes-bench-XXXXXX";
    data_ = mkdtemp(pattern);
    null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    util::LoggerOptions logger_options;
    logger_options.stderr_fd = null_fd_;
    logger_ = util::NewLogger(data_ + "/logs", false, logger_options).value();

    const kuv::Config config = benchengine::ConfigIn(data_);
    kuv::EngineOptions options;
    options.module_loaders = &kuv::BuiltinModuleLoaders();
    options.update_tick = std::chrono::hours(1);
    engine_ = kuv::NewEngine(config, {logger_, nullptr}, options).value();

    kuv::LibraryManifest library = kuv::NewLibraryManifest();
    for (int i = 0; i < kExtensions; ++i) {
      const std::string id = "extension" + std::to_string(i);
      const std::string folder = config.directory_extensions + "/" + id;
      std::system(("mkdir -p '" + folder + "'").c_str());
      WriteText(folder + "/manifest.json", R"({"manifest_version":"kuv-v1","name":"Bench )" + id +
                                               R"(","version":"1.0.0","scripts":[],"modules":{}})");
      kuv::LibraryManifestExtension entry;
      entry.state.id = id;
      entry.state.path = folder;
      entry.state.enabled = true;
      entry.state.time_installed = 1700000000 + i;
      library.extensions.push_back(entry);
    }
    if (util::Error err = kuv::WriteLibraryManifest(library, data_)) Fail(err);

    web::Services services;
    services.logger = logger_;
    services.kuv = engine_;
    web::ServerOptions server_options;
    server_options.standard_output = &announced_;
    server_ = web::Server::NewServer(web::Config{}, services, server_options).value();
    if (util::Error err = engine_->Initialize(server_->Router())) Fail(err);
    if (util::Error err = engine_->Reload()) Fail(err);
    if (engine_->ExtensionGetList(1, 0).total != kExtensions) Fail(util::NewError("not installed"));
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
    while (server_->port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~InstalledServer() {
    server_->Close();
    run_.wait();
    engine_->Dispose();
    server_.reset();
    engine_.reset();
    logger_->Close();
    close(null_fd_);
    std::system(("rm -rf '" + data_ + "'").c_str());
  }

  uint16_t port() const { return server_->port(); }

 private:
  [[noreturn]] static void Fail(const util::Error& err) {
    fprintf(stderr, "routes_bench: %s\n", err.Message().c_str());
    std::abort();
  }

  std::string data_;
  int null_fd_ = -1;
  std::ostringstream announced_;
  std::shared_ptr<util::Logger> logger_;
  std::shared_ptr<kuv::Engine> engine_;
  std::shared_ptr<web::Server> server_;
  std::future<util::Error> run_;
};

// Both targets on one server, one after the other, so that the machine's state is as
// alike as it gets for the two.
void BM_ExtensionList100Limit20AgainstPing(benchmark::State& state) {
  InstalledServer server;
  benchload::Load ping;
  benchload::Load list;
  for (auto _ : state) {
    ping = benchload::Drive(server.port(), "/v1/status/ping", kConnections, kSeconds);
    list = benchload::Drive(server.port(), "/v1/extension/list?limit=20", kConnections, kSeconds);
  }
  state.counters["ping_req_per_s"] = ping.rate;
  state.counters["list_req_per_s"] = list.rate;
  state.counters["failures"] = static_cast<double>(ping.failures + list.failures);
  state.counters["ratio_to_ping"] = ping.rate > 0 ? list.rate / ping.rate : 0;
  state.SetLabel(list.driver);
}

BENCHMARK(BM_ExtensionList100Limit20AgainstPing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
