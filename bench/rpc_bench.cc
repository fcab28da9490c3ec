// Round trips of `SendRequest` answered by an echoing platform client, next to a bare
// Beast WebSocket between the same two ends (the server side writes, the client echoes
// the frame back). Each is run with 1 and with 100 requests in flight; the counters give
// round trips per second and the median and 99th percentile latency in microseconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context_switches.h"
#include "http/router.h"
#include "http/server.h"
#include "kuv/rpc/rpc_service.h"
#include "platform_rig.h"
#include "util/json.h"
#include "util/logger.h"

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

// The platform's end: a WebSocket client on its own I/O thread that answers every
// request with its params (the service's benchmark) or sends each frame back as it came
// (the bare one).
class EchoClient {
 public:
  EchoClient(uint16_t port, const std::string& target, bool answer) : ws_(io_), answer_(answer) {
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    Read();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoClient() {
    asio::post(io_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    });
    thread_.join();
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (answer_) text = benchrpc::EchoParams(text);
      writes_.push_back(std::move(text));
      if (writes_.size() == 1) Write();
      Read();
    });
  }
  void Write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(writes_.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      writes_.pop_front();
      if (!writes_.empty()) Write();
    });
  }

  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  const bool answer_;
  beast::flat_buffer buffer_;
  std::deque<std::string> writes_;
  std::thread thread_;
};

// The service on a real server, with the platform client answering every request.
class RPCEnd {
 public:
  RPCEnd() : devnull_(open("/dev/null", O_WRONLY)) {
    util::LoggerOptions logger_options;
    logger_options.stderr_fd = devnull_;
    auto logger = util::NewLogger("/tmp/rpc_bench_logs", false, logger_options);
    auto router = std::make_shared<http::Router>();
    service_ = *kuv::NewRPCService(router->root(), *logger, nullptr);
    server_ = std::make_unique<http::Server>(http::ServerOptions{}, router);
    (void)server_->Listen();
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    client_ = std::make_unique<EchoClient>(server_->port(), "/v1/extension/rpc", true);
    while (service_->Stats().connections == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RPCEnd() {
    client_.reset();
    service_.reset();
    server_->Close();
    served_.wait();
    close(devnull_);
  }
  kuv::RPCService& service() { return *service_; }

 private:
  int devnull_;
  std::shared_ptr<kuv::RPCService> service_;
  std::unique_ptr<http::Server> server_;
  std::future<util::Error> served_;
  std::unique_ptr<EchoClient> client_;
};

void BM_RPCRoundTrip(benchmark::State& state) {
  const int in_flight_limit = static_cast<int>(state.range(0));
  RPCEnd end;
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
    util::Error err = end.service().SendRequest(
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
BENCHMARK(BM_RPCRoundTrip)->Arg(1)->Arg(100)->UseRealTime()->MinTime(2);

// A bare Beast WebSocket: the server side writes a frame of the same size as the
// request above and reads the client's raw echo.
void BM_BareWebSocketRoundTrip(benchmark::State& state) {
  const int in_flight_limit = static_cast<int>(state.range(0));
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::unique_ptr<websocket::stream<asio::ip::tcp::socket>> ws;
  std::thread accepter([&] {
    ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(acceptor.accept());
    ws->accept();
  });
  auto client = std::make_unique<EchoClient>(acceptor.local_endpoint().port(), "/", false);
  accepter.join();
  ws->text(true);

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
    ws->write(asio::buffer(text));
    ++in_flight;
  };
  auto receive = [&] {
    ws->read(buffer);
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    const std::size_t index = std::stoul(text.substr(text.find("\"ext\",") + 6));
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
  client.reset();
}
BENCHMARK(BM_BareWebSocketRoundTrip)->Arg(1)->Arg(100)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
