// The bare baselines of a round trip over the platform channel: two Beast WebSocket
// ends in this process, one writing a request-sized frame and reading it back, the
// other sending back what it reads, with nothing of this system between them.
//
// - AsyncEchoPair: both ends asynchronous, each on one I/O thread of its own, as the
//   program and the platform run their ends. The baseline of a forwarded call.
// - BlockingEchoPair: both ends blocking on their sockets: no event loop on either
//   side, so a lower bound that no asynchronous program reaches.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "context_switches.h"
#include "platform_rig.h"
#include "rounds.h"

namespace benchrpc {

// A forwarded call's request as the program sends it.
inline const std::string kRequestFrame =
    R"({"method":"kuv.tabs.get","params":["ext",1],"id":"12345"})";

// Per round trip: the wall time and the context switches of the whole process.
struct RoundTrips {
  double micros = 0;
  double switches = 0;
  // The median of the single trips' latencies, where they were timed.
  double median_micros = 0;
};

class AsyncEchoPair {
 public:
  // Aborts when the two ends cannot connect.
  AsyncEchoPair()
      : work_(boost::asio::make_work_guard(io_)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        ws_(io_) {
    std::promise<void> accepted;
    acceptor_.async_accept(ws_.next_layer(), [this, &accepted](boost::beast::error_code ec) {
      if (ec) std::abort();
      ws_.async_accept([&accepted](boost::beast::error_code ec) {
        if (ec) std::abort();
        accepted.set_value();
      });
    });
    thread_ = std::thread([this] { io_.run(); });
    peer_ = std::make_unique<Platform>(acceptor_.local_endpoint().port(), "/", nullptr);
    accepted.get_future().wait();
    ws_.text(true);
  }
  ~AsyncEchoPair() {
    peer_.reset();
    boost::asio::post(io_, [this] {
      boost::beast::error_code ignored;
      ws_.next_layer().close(ignored);
      acceptor_.close(ignored);
    });
    work_.reset();
    thread_.join();
  }
  AsyncEchoPair(const AsyncEchoPair&) = delete;
  AsyncEchoPair& operator=(const AsyncEchoPair&) = delete;

  // `count` round trips one after the other, driven by this end's I/O thread alone.
  RoundTrips Run(int count) {
    std::promise<void> done;
    remaining_ = count;
    done_ = &done;
    latencies_.clear();
    latencies_.reserve(count);
    const double switches_before = benchutil::ProcessContextSwitches();
    const auto start = std::chrono::steady_clock::now();
    boost::asio::post(io_, [this] { Write(); });
    done.get_future().wait();
    RoundTrips result;
    result.micros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        count;
    result.switches = (benchutil::ProcessContextSwitches() - switches_before) / count;
    result.median_micros = benchutil::Median(latencies_);
    return result;
  }

 private:
  void Write() {
    const auto sent = std::chrono::steady_clock::now();
    ws_.async_write(
        boost::asio::buffer(kRequestFrame), [this, sent](boost::beast::error_code ec, std::size_t) {
          if (ec) std::abort();
          ws_.async_read(buffer_, [this, sent](boost::beast::error_code ec, std::size_t) {
            if (ec) std::abort();
            latencies_.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent)
                    .count());
            buffer_.clear();
            if (--remaining_ > 0) return Write();
            done_->set_value();
          });
        });
  }

  boost::asio::io_context io_;
  // Runs keep coming between the rounds' gaps.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  // On the I/O thread during a run.
  int remaining_ = 0;
  std::promise<void>* done_ = nullptr;
  std::vector<double> latencies_;
  std::thread thread_;
  std::unique_ptr<Platform> peer_;
};

// `count` round trips between two blocking ends on a fresh connection.
inline RoundTrips BlockingEchoRoundTrips(int count) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  beast::websocket::stream<tcp::socket> client(io);
  std::promise<void> accepted;
  std::thread echo([&] {
    beast::websocket::stream<tcp::socket> server(acceptor.accept());
    server.accept();
    accepted.set_value();
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      server.read(buffer, ec);
      if (ec) return;
      server.text(true);
      server.write(buffer.data(), ec);
      buffer.clear();
      if (ec) return;
    }
  });
  client.next_layer().connect(acceptor.local_endpoint());
  client.handshake("127.0.0.1", "/");
  accepted.get_future().wait();
  client.text(true);
  beast::flat_buffer buffer;
  const double switches_before = benchutil::ProcessContextSwitches();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    client.write(asio::buffer(kRequestFrame));
    client.read(buffer);
    buffer.clear();
  }
  RoundTrips result;
  result.micros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
      count;
  result.switches = (benchutil::ProcessContextSwitches() - switches_before) / count;
  beast::error_code ignored;
  client.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  echo.join();
  return result;
}

}  // namespace benchrpc
