// Throughput of the local web server on "/v1/status/ping" next to a bare Beast server
// that answers the same bytes on as many I/O threads, both kept alive over 32
// connections. Driven by wrk when it is installed, else by an in-process client.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "sysutil/process.h"
#include "util/logger.h"
#include "web/server.h"
#include "wrk_load.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr int kConnections = 32;
constexpr int kIoThreads = 2;
constexpr char kPong[] = R"({"message":"pong"})";

// The reference: accept, read, answer the fixed reply, repeat. No routing, no workers.
class BareServer {
 public:
  BareServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    for (int i = 0; i < kIoThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BareServer() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
    void Read() {
      request = {};
      bhttp::async_read(stream, buffer, request,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return;
                          self->Write();
                        });
    }
    void Write() {
      response = {bhttp::status::ok, request.version()};
      response.set(bhttp::field::content_type, "application/json; charset=utf-8");
      response.keep_alive(request.keep_alive());
      response.body() = kPong;
      response.prepare_payload();
      bhttp::async_write(stream, response,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           if (!ec) self->Read();
                         });
    }
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    bhttp::response<bhttp::string_body> response;
  };

  void Accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(std::move(s))->Read();
      Accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// The system's server as the process runs it: request log to a logger, recovery,
// host check, handlers on workers.
class SystemServer {
 public:
  SystemServer() {
    char pattern[] = "/tmp/http-bench-XXXXXX";
    logs_ = mkdtemp(pattern);
    null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    util::LoggerOptions logger_options;
    logger_options.stderr_fd = null_fd_;
    logger_ = util::NewLogger(logs_, false, logger_options).value();
    web::Services services;
    services.logger = logger_;
    web::ServerOptions options;
    options.standard_output = &announced_;
    options.io_threads = kIoThreads;
    server_ = web::Server::NewServer(web::Config{}, services, options).value();
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
    while (server_->port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SystemServer() {
    server_->Close();
    run_.wait();
    server_.reset();
    logger_->Close();
    close(null_fd_);
    std::system(("rm -rf '" + logs_ + "'").c_str());
  }
  uint16_t port() const { return server_->port(); }

 private:
  std::string logs_;
  int null_fd_ = -1;
  std::ostringstream announced_;
  std::shared_ptr<util::Logger> logger_;
  std::shared_ptr<web::Server> server_;
  std::future<util::Error> run_;
};

// The HTTP layer alone: router, host check and the ping reply, without the request log.
class RouterOnlyServer {
 public:
  RouterOnlyServer() {
    auto router = std::make_shared<http::Router>();
    router->root().NonBlocking().Any("/v1/status/ping", [](http::Context& ctx) {
      ctx.Write(200, "application/json; charset=utf-8", kPong);
    });
    http::ServerOptions options;
    options.io_threads = kIoThreads;
    server_ = std::make_unique<http::Server>(options, router);
    if (server_->Listen()) std::abort();
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~RouterOnlyServer() {
    server_->Close();
    serve_.wait();
  }
  uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::future<util::Error> serve_;
};

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Drives the server and reports its throughput and the CPU time this process spent per
// request, which a busy machine disturbs far less than the throughput. With wrk the
// process CPU is the server's alone; the in-process client adds its own.
double Drive(benchmark::State& state, uint16_t port, double bare_cpu_per_request = 0) {
  constexpr int kSeconds = 3;
  benchload::Load load;
  const double cpu_before = ProcessCpuSeconds();
  for (auto _ : state) {
    load = benchload::Drive(port, "/v1/status/ping", kConnections, kSeconds);
  }
  const double cpu_per_request =
      load.requests > 0 ? (ProcessCpuSeconds() - cpu_before) / load.requests : 0;
  state.counters["req_per_s"] = load.rate;
  state.counters["cpu_us_per_req"] = cpu_per_request * 1e6;
  if (bare_cpu_per_request > 0 && cpu_per_request > 0) {
    state.counters["cpu_ratio_bare_over_this"] = bare_cpu_per_request / cpu_per_request;
  }
  state.SetLabel(load.driver);
  return cpu_per_request;
}

double bare_rate = 0;
double bare_cpu = 0;

void BM_BareBeastPing(benchmark::State& state) {
  BareServer server;
  bare_cpu = Drive(state, server.port());
  bare_rate = state.counters["req_per_s"];
}

void BM_HttpLayerPing(benchmark::State& state) {
  RouterOnlyServer server;
  Drive(state, server.port(), bare_cpu);
  state.counters["ratio_to_bare"] = bare_rate > 0 ? state.counters["req_per_s"] / bare_rate : 0;
}

void BM_SystemServerPing(benchmark::State& state) {
  SystemServer server;
  Drive(state, server.port(), bare_cpu);
  state.counters["ratio_to_bare"] = bare_rate > 0 ? state.counters["req_per_s"] / bare_rate : 0;
}

BENCHMARK(BM_BareBeastPing)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HttpLayerPing)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SystemServerPing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
