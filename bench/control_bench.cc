// The control process from exec to its address line, run as a user runs it.
//
// Baselines in the same run: the same program asked only for its usage (loading the
// program and its libraries, no start-up work), and, for the start with 50 installed
// extensions, 50 bare isolates with one context each made in this process.
//
// Start with an empty data directory; start with 50 installed, enabled extensions with
// one script each (which, in the second variant, loads every built-in module); and a whole
// start-stop cycle (exec, address line, SIGTERM, exit), the unit of the 200-cycle figure.
//
// Memory after a burst: resident memory of the running process before a burst of large
// and malformed RPC messages over four platform connections, at its peak, and 30 seconds
// after the burst with nothing else going on (the counters are in MiB; "settled_s" is when
// it first came back within 64 MiB of the level before).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_isolates.h"
#include "bench_extensions.h"
#include "control_child.h"
#include "jsengine/jsengine.h"
#include "v8_bench_main.h"

namespace {

using benchchild::Child;
using benchchild::TempFolder;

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

constexpr double kMiB = 1 << 20;

double ResidentMiBOf(pid_t pid) {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/" + std::to_string(pid) + "/statm") >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kMiB;
}

// A message of about `size` bytes: a request to every receiver (none listens) or an
// answer nobody waits for, with a large value of many small members.
std::string LargeMessage(size_t size, bool request) {
  std::string text = request ? R"({"method":"kuv.bench.burst","params":["",[)" : R"({"result":[)";
  text.reserve(size + 64);
  while (text.size() < size) text += R"({"k":[1,"v"],"n":12.5},)";
  text.back() = ']';
  text += request ? R"(],"id":"b"})" : R"(,"id":"nobody"})";
  return text;
}

// One platform connection: the large messages, then the malformed frames, then a close.
void SendBurst(uint16_t port, int large, int malformed) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/v1/extension/rpc");
  ws.text(true);
  for (int i = 0; i < large; ++i) ws.write(asio::buffer(LargeMessage(10'000'000, i % 2 == 0)));
  const std::string cut_off = R"({"method":"kuv.tabs.get","params":["ext",{"id":)";
  for (int i = 0; i < malformed; ++i) ws.write(asio::buffer(cut_off));
  boost::beast::error_code ignored;
  ws.close(websocket::close_code::normal, ignored);
}

void BM_MemoryAfterRPCBurst(benchmark::State& state) {
  constexpr int kConnections = 4;
  constexpr int kLargePerConnection = 5;
  constexpr int kMalformedPerConnection = 25'000;
  constexpr double kSlackMiB = 64;
  const std::string folder = TempFolder();
  for (auto _ : state) {
    Child child({}, folder);
    const std::string address = child.ReadAddressLine();
    const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double before = ResidentMiBOf(child.pid());

    std::atomic<bool> sending{true};
    double peak = before;
    std::thread sampler([&] {
      while (sending) {
        peak = std::max(peak, ResidentMiBOf(child.pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::vector<std::thread> senders;
    for (int i = 0; i < kConnections; ++i) {
      senders.emplace_back(SendBurst, port, kLargePerConnection, kMalformedPerConnection);
    }
    for (std::thread& sender : senders) sender.join();
    sending = false;
    sampler.join();

    double settled = -1;
    double after = 0;
    for (int second = 1; second <= 30; ++second) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      after = ResidentMiBOf(child.pid());
      peak = std::max(peak, after);
      if (settled < 0 && after <= before + kSlackMiB) settled = second;
    }
    child.Signal(SIGTERM);
    if (child.Wait() != 0) std::abort();
    state.counters["before_mib"] = before;
    state.counters["peak_mib"] = peak;
    state.counters["after_30s_mib"] = after;
    state.counters["settled_s"] = settled;
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_MemoryAfterRPCBurst)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

KUV_V8_BENCHMARK_MAIN();
