// Round trips of `SendRequest` answered by the platform rig's echoing platform, next to
// a bare Beast WebSocket between two ends of the same kind (the server side writes a
// frame of the request's size, the platform end sends it back as it came).
//
// - One in flight: the headline is the median latency, from the send until the answer's
//   listener runs (what the benchmark's own thread needs to wake for the next send is
//   not part of it), in interleaved rounds of both sides; "ratio" is the median of the
//   rounds' median ratios, with "_lo" and "_hi" its lowest and highest round.
// - 100 in flight: round trips per second, and the median and 99th percentile latency.
// - The platform's requests, the other way, each answered by a handler at once: 100 in
//   flight, beside the same bare round trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bare_websocket.h"
#include "context_switches.h"
#include "kuv/rpc/rpc_service.h"
#include "platform_rig.h"
#include "rounds.h"
#include "util/json.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

void ReportLatencies(benchmark::State& state, std::vector<double> micros, double switches_before) {
  if (micros.empty()) return;
  state.counters["switches_per_trip"] =
      (benchutil::ProcessContextSwitches() - switches_before) / static_cast<double>(micros.size());
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["round_trips"] =
      benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

constexpr int kLatencyTrips = 2'000;

void BM_OneInFlightLatency(benchmark::State& state) {
  benchrpc::PlatformRig end("rpc_bench", benchrpc::EchoParams);
  benchrpc::AsyncEchoPair bare;
  std::vector<double> rpc_median, rpc_p99, bare_median, rpc_switches, bare_switches;
  for (auto _ : state) {
    const benchrpc::RoundTrips bare_round = bare.Run(kLatencyTrips);
    std::mutex mu;
    std::condition_variable answered_cv;
    bool answered = false;
    std::vector<double> micros;
    micros.reserve(kLatencyTrips);
    const double switches_before = benchutil::ProcessContextSwitches();
    for (int i = 0; i < kLatencyTrips; ++i) {
      answered = false;
      const Clock::time_point start = Clock::now();
      util::Error err = end.service()->SendRequest(
          "ext", "kuv.tabs.get", {util::JsonValue(i)},
          [&, start](std::optional<util::JsonValue>, std::optional<kuv::RPCError>) {
            const double elapsed =
                std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            std::lock_guard lock(mu);
            micros.push_back(elapsed);
            answered = true;
            answered_cv.notify_one();
          });
      if (err) state.SkipWithError(err.Message().c_str());
      std::unique_lock lock(mu);
      answered_cv.wait(lock, [&] { return answered; });
    }
    rpc_switches.push_back((benchutil::ProcessContextSwitches() - switches_before) / kLatencyTrips);
    bare_switches.push_back(bare_round.switches);
    std::sort(micros.begin(), micros.end());
    rpc_median.push_back(micros[micros.size() / 2]);
    rpc_p99.push_back(micros[micros.size() * 99 / 100]);
    bare_median.push_back(bare_round.median_micros);
    state.SetIterationTime(rpc_median.back() / 1e6);
  }
  benchutil::ReportRounds(state, "ratio", benchutil::RoundRatios(rpc_median, bare_median));
  state.counters["median_us"] = benchutil::Median(rpc_median);
  state.counters["p99_us"] = benchutil::Median(rpc_p99);
  state.counters["bare_median_us"] = benchutil::Median(bare_median);
  state.counters["switches_per_trip"] = benchutil::Median(rpc_switches);
  state.counters["bare_switches_per_trip"] = benchutil::Median(bare_switches);
}
BENCHMARK(BM_OneInFlightLatency)->Iterations(12)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RPCRoundTrip(benchmark::State& state) {
  const int in_flight_limit = static_cast<int>(state.range(0));
  benchrpc::PlatformRig end("rpc_bench", benchrpc::EchoParams);
  std::mutex mu;
  std::condition_variable changed;
  int in_flight = 0;
  std::vector<double> micros;
  micros.reserve(1 << 20);
  int sent = 0;
  const double switches_before = benchutil::ProcessContextSwitches();
  for (auto _ : state) {
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return in_flight < in_flight_limit; });
      ++in_flight;
    }
    const Clock::time_point start = Clock::now();
    util::Error err = end.service()->SendRequest(
        "ext", "kuv.tabs.get", {sent++},
        [&, start](std::optional<util::JsonValue>, std::optional<kuv::RPCError> error) {
          const double elapsed =
              std::chrono::duration<double, std::micro>(Clock::now() - start).count();
          {
            std::lock_guard lock(mu);
            if (!error) micros.push_back(elapsed);
            --in_flight;
          }
          changed.notify_one();
        });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return in_flight == 0; });
  ReportLatencies(state, std::move(micros), switches_before);
}
BENCHMARK(BM_RPCRoundTrip)->Arg(100)->UseRealTime()->MinTime(2);

// Keeps `state.range(0)` requests of a forwarded call's size in flight over `ws` for the
// benchmark's iterations, and reports their latencies. Each request's number stands
// right after `number_key` in its reply.
void RunRoundTrips(benchmark::State& state, websocket::stream<asio::ip::tcp::socket>& ws,
                   std::string_view number_key) {
  const int in_flight_limit = static_cast<int>(state.range(0));
  std::vector<Clock::time_point> starts;
  std::vector<double> micros;
  micros.reserve(1 << 20);
  beast::flat_buffer buffer;
  int in_flight = 0;
  auto send = [&] {
    const std::string text = R"({"method":"kuv.tabs.get","params":["ext",)" +
                             std::to_string(starts.size()) + R"(],"id":")" +
                             std::to_string(starts.size() + 1) + "\"}";
    starts.push_back(Clock::now());
    ws.write(asio::buffer(text));
    ++in_flight;
  };
  auto receive = [&] {
    ws.read(buffer);
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    const std::size_t index = std::stoul(text.substr(text.find(number_key) + number_key.size()));
    micros.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - starts[index]).count());
    --in_flight;
  };
  const double switches_before = benchutil::ProcessContextSwitches();
  for (auto _ : state) {
    if (in_flight == in_flight_limit) receive();
    send();
  }
  while (in_flight > 0) receive();
  ReportLatencies(state, std::move(micros), switches_before);
}

// A bare Beast WebSocket: the server side writes a frame of the same size as the
// request above and reads the client's raw echo.
void BM_BareWebSocketRoundTrip(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::unique_ptr<websocket::stream<asio::ip::tcp::socket>> ws;
  std::thread accepter([&] {
    ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(acceptor.accept());
    ws->accept();
  });
  auto client =
      std::make_unique<benchrpc::Platform>(acceptor.local_endpoint().port(), "/", nullptr);
  accepter.join();
  ws->text(true);
  RunRoundTrips(state, *ws, R"("ext",)");
  client.reset();
}
BENCHMARK(BM_BareWebSocketRoundTrip)->Arg(100)->UseRealTime()->MinTime(2);

// The other way: the platform's requests of the same size, each answered by a handler
// that gives a value at once, as a platform's query of an extension is; to be read
// beside the bare round trip above.
void BM_PlatformRequestRoundTrip(benchmark::State& state) {
  // The rig's own platform gets every answer too, and leaves it.
  benchrpc::PlatformRig end("rpc_bench", [](const std::string&) { return std::string(); });
  end.service()->Register("kuv.tabs.get", "ext",
                          [](const std::vector<util::JsonValue>& params) -> kuv::RPCAnswer {
                            return std::optional<util::JsonValue>(params.front());
                          });
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), end.port()});
  ws.handshake("127.0.0.1:" + std::to_string(end.port()), "/v1/extension/rpc");
  ws.text(true);
  RunRoundTrips(state, ws, R"("result":)");
  beast::error_code ignored;
  ws.next_layer().close(ignored);
}
BENCHMARK(BM_PlatformRequestRoundTrip)->Arg(100)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
