// The time callers spend queueing an analytics event, with the service idle and while a
// report is waiting on a store that takes 2 s to answer its upload. Queueing must not
// notice the upload: the store's stand-in and the local agent that names it are served
// from this process on 127.0.0.1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "analytics/service.h"
#include "http/router.h"
#include "http/server.h"
#include "util/json.h"
#include "util/logger.h"

namespace {

constexpr auto kStoreDelay = std::chrono::seconds(2);
// Events per measured run: a queue of about 1 MiB, the most a report normally finds,
// all queued while one upload is waiting on the store.
constexpr int kEventsPerRun = 5'000;
constexpr int kRuns = 8;

// A fresh folder under the temporary folder, removed with its files at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/analytics-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The local agent (only the repository query that picks the store address) and the
// store (the batch upload, answered after kStoreDelay), on one local server.
class Peers {
 public:
  explicit Peers(const std::string& folder) {
    auto router = std::make_shared<http::Router>();
    router->root().GET("/v1/pkg/apt-repository-get", [](http::Context& ctx) {
      ctx.Write(200, "application/json",
                R"({"repository":"deb https://repo.kuv.app/apt stable main\n"})");
    });
    router->root().PUT("/v1/analytics/batch", [this](http::Context& ctx) {
      ++uploads_in_flight_;
      ++uploads_started_;
      std::this_thread::sleep_for(kStoreDelay);
      --uploads_in_flight_;
      ctx.Write(200, "application/json", "{}");
    });
    server_ = std::make_unique<http::Server>(http::ServerOptions{}, std::move(router));
    if (util::Error err = server_->Listen()) throw std::runtime_error(err.Message());
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });

    lock_file_ = folder + "/agent-lock.json";
    std::ofstream(lock_file_) << R"({"ip":"127.0.0.1","port":)" << server_->port() << R"(,"pid":)"
                              << ::getpid() << "}";
  }
  ~Peers() {
    server_->Close();
    served_.wait();
  }

  sysutil::LaunchConfig Config(const std::string& data_directory) const {
    sysutil::LaunchConfig config;
    config.data_directory = data_directory;
    config.agent.lock_file = lock_file_;
    const std::string url = "http://127.0.0.1:" + std::to_string(server_->port());
    config.store.production_url = url;
    config.store.staging_url = url;
    return config;
  }
  int uploads_in_flight() const { return uploads_in_flight_; }
  int uploads_started() const { return uploads_started_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::future<util::Error> served_;
  std::string lock_file_;
  std::atomic<int> uploads_in_flight_{0};
  std::atomic<int> uploads_started_{0};
};

class Setup {
 public:
  Setup() : peers_(dir_.path()) {
    quiet_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    util::LoggerOptions options;
    options.stderr_fd = quiet_;
    logger_ = util::NewLogger(dir_.path() + "/logs", false, options).value();
    analytics::ServiceOptions service_options;
    service_options.report_interval = std::chrono::hours(1);
    service_ = analytics::NewService(logger_, peers_.Config(dir_.path()),
                                     dir_.path() + "/analytics", service_options);
    user_ = service_->Identify({"bench-user", {}});
    // An active session gives every report something to send.
    session_ = user_->NewSession({"bench.session", {}});
  }
  ~Setup() {
    service_->Close();
    session_.reset();
    user_.reset();
    service_.reset();
    logger_.reset();
    ::close(quiet_);
  }

  Peers& peers() { return peers_; }
  analytics::IAnalytics& service() { return *service_; }
  analytics::IAnalyticsSession& session() { return *session_; }

 private:
  ScratchDir dir_;
  Peers peers_;
  int quiet_ = -1;
  std::shared_ptr<util::Logger> logger_;
  std::shared_ptr<analytics::IAnalytics> service_;
  std::shared_ptr<analytics::IAnalyticsUser> user_;
  std::shared_ptr<analytics::IAnalyticsSession> session_;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

const analytics::Event& SampleEvent() {
  static const analytics::Event event{
      "control.kuv.extension.enable",
      {{"extension_id", "abcdefghijklmnopabcdefghijklmnop"}, {"development", false}, {"count", 3}}};
  return event;
}

void BM_QueueEventWhileUploading(benchmark::State& state) {
  Setup& setup = Shared();
  const int started = setup.peers().uploads_started();
  std::future<void> report = std::async(std::launch::async, [&] { setup.service().Flush(); });
  while (setup.peers().uploads_started() == started) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  for (auto _ : state) setup.session().Event(SampleEvent());

  if (setup.peers().uploads_in_flight() == 0) {
    state.SkipWithError("the upload ended before the measurement did");
  }
  report.wait();
  // Send what was queued here, so the next run starts from an empty queue.
  setup.service().Flush();
}
BENCHMARK(BM_QueueEventWhileUploading)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kEventsPerRun)
    ->Repetitions(kRuns)
    ->ReportAggregatesOnly();

// The baseline: with uploads off, reports (early ones included) touch no network.
void BM_QueueEventUploadsOff(benchmark::State& state) {
  Setup& setup = Shared();
  setup.service().SetEnabled(false);
  for (auto _ : state) setup.session().Event(SampleEvent());
  setup.service().Flush();
  setup.service().SetEnabled(true);
}
BENCHMARK(BM_QueueEventUploadsOff)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kEventsPerRun)
    ->Repetitions(kRuns)
    ->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
