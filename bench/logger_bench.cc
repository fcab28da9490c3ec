// Lines per second through the logger, beside raw write(2) calls of the same bytes to
// the same two destinations, with one and eight threads. The standard error copy goes
// to /dev/null so that the figures measure the logger and the file, not a terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "util/logger.h"
#include "util/time_format.h"

namespace {

constexpr std::string_view kMessage = "extension abcdefghijklmnopabcdefghijklmnop enabled";

// A fresh folder under the temporary folder, removed with its files at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/logger-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Shared by the threads of one run: set up by thread 0 before the timed loop (whose
// start every thread waits for) and torn down by it after the loop's end.
struct LoggerRun {
  ScratchDir dir;
  Fd dev_null{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  std::shared_ptr<util::Logger> logger;
};
std::unique_ptr<LoggerRun> logger_run;

void BM_LoggerInfo(benchmark::State& state) {
  if (state.thread_index() == 0) {
    logger_run = std::make_unique<LoggerRun>();
    util::LoggerOptions options;
    options.stderr_fd = logger_run->dev_null.get();
    auto logger = util::NewLogger(logger_run->dir.path() + "/logs", false, std::move(options));
    if (!logger.ok()) state.SkipWithError(logger.error().Message().c_str());
    if (logger.ok()) logger_run->logger = *logger;
  }
  for (auto _ : state) {
    // Thread 0 may have failed to make the logger; the other threads still run the loop.
    if (logger_run->logger) logger_run->logger->Info(kMessage);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) logger_run.reset();
}
BENCHMARK(BM_LoggerInfo)->Threads(1)->Threads(8)->UseRealTime();

struct RawRun {
  ScratchDir dir;
  Fd dev_null{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  Fd file{::open((dir.path() + "/raw.log").c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666)};
  std::string line = util::FormatLogTime(util::LocalCivilTime(std::chrono::system_clock::now())) +
                     " INFO  " + std::string(kMessage) + "\n";
};
std::unique_ptr<RawRun> raw_run;

void BM_RawWrite(benchmark::State& state) {
  if (state.thread_index() == 0) {
    raw_run = std::make_unique<RawRun>();
    if (raw_run->file.get() < 0) state.SkipWithError("cannot open the file");
  }
  for (auto _ : state) {
    // Unlocked: concurrent lines may interleave here, which is what the logger pays to
    // rule out.
    for (const int fd : {raw_run->dev_null.get(), raw_run->file.get()}) {
      const ssize_t n = ::write(fd, raw_run->line.data(), raw_run->line.size());
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) raw_run.reset();
}
BENCHMARK(BM_RawWrite)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
