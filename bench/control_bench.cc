// The control process from exec to its address line, run as a user runs it.
//
// Baselines in the same run: the same program asked only for its usage (loading the
// program and its libraries, no start-up work), and, for the start with 50 installed
// extensions, 50 bare isolates with one context each made in this process.
//
// Start with an empty data directory; start with 50 installed, enabled extensions with
// one script each (which, in the second variant, loads every built-in module); and a whole
// start-stop cycle (exec, address line, SIGTERM, exit), the unit of the 200-cycle figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bare_isolates.h"
#include "bench_extensions.h"
#include "jsengine/jsengine.h"
#include "v8_bench_main.h"

namespace {

// A started control process with its standard output on a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& directory) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::vector<char*> argv{const_cast<char*>(KUV_CONTROL_BINARY)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string home = "HOME=" + directory;
    const std::string path =
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "");
    std::vector<char*> envp{const_cast<char*>(home.c_str()), const_cast<char*>(path.c_str()),
                            nullptr};
    if (::posix_spawn(&pid_, KUV_CONTROL_BINARY, &actions, nullptr, argv.data(), envp.data()) !=
        0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() { ::close(out_); }

  // Reads until the first line feed; aborts when none comes.
  void ReadAddressLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1) {
      if (c == '\n') return;
      line += c;
    }
    std::abort();
  }

  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Signal(int signal) const { ::kill(pid_, signal); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::string TempFolder() {
  char pattern[] = "/tmp/kuv-control-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  return pattern;
}

void BM_ExecUsageOnly(benchmark::State& state) {
  const std::string folder = TempFolder();
  for (auto _ : state) {
    Child child({"-h"}, folder);
    if (child.Wait() != 0) std::abort();
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ExecUsageOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartEmptyDataDirectory(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string folder = TempFolder();
    state.ResumeTiming();
    Child child({}, folder);
    child.ReadAddressLine();
    state.PauseTiming();
    child.Signal(SIGTERM);
    if (child.Wait() != 0) std::abort();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartEmptyDataDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kExtensions = 50;

void BM_Start50InstalledExtensions(benchmark::State& state) {
  const std::string folder = TempFolder();
  benchext::WriteExtensions(folder + "/data",
                            {.count = kExtensions, .every_module = state.range(0) != 0});
  for (auto _ : state) {
    Child child({}, folder);
    child.ReadAddressLine();
    state.PauseTiming();
    child.Signal(SIGTERM);
    if (child.Wait() != 0) std::abort();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_Start50InstalledExtensions)
    ->ArgName("every_module")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Bare50IsolatesWithContext(benchmark::State& state) {
  for (auto _ : state) {
    benchext::BareIsolates bare(kExtensions);
    state.PauseTiming();
    bare.Dispose();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Bare50IsolatesWithContext)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartStopCycle(benchmark::State& state) {
  const std::string folder = TempFolder();
  for (auto _ : state) {
    Child child({}, folder);
    child.ReadAddressLine();
    child.Signal(SIGTERM);
    if (child.Wait() != 0) std::abort();
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_StartStopCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KUV_V8_BENCHMARK_MAIN();
