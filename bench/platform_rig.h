// The platform channel of the script benchmarks: a web server with the RPC service on
// 127.0.0.1 and a platform connected to it that answers every request at once, with a
// logger writing to a temporary folder and nothing to the terminal.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "kuv/rpc/rpc_service.h"
#include "util/json.h"
#include "util/logger.h"

namespace benchrpc {

// The platform's end, on a thread of its own: answers each request (a message with an
// "id") with what `answer` makes of its text, and counts the notices.
class Platform {
 public:
  using Answer = std::function<std::string(const std::string& request)>;

  Platform(uint16_t port, Answer answer) : ws_(io_), answer_(std::move(answer)) {
    namespace asio = boost::asio;
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/v1/extension/rpc");
    thread_ = std::thread([this] { Loop(); });
  }
  ~Platform() {
    boost::beast::error_code ignored;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    thread_.join();
  }
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  std::size_t notices() const { return notices_; }

 private:
  void Loop() {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    for (;;) {
      ws_.read(buffer, ec);
      if (ec) return;
      const std::string text = boost::beast::buffers_to_string(buffer.data());
      buffer.clear();
      if (text.find(R"("id":")") == std::string::npos) {
        ++notices_;
        continue;
      }
      ws_.text(true);
      ws_.write(boost::asio::buffer(answer_(text)), ec);
      if (ec) return;
    }
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  const Answer answer_;
  std::atomic<std::size_t> notices_{0};
  std::thread thread_;
};

// The answer whose result is the request's params (the receiver first).
inline std::string EchoParams(const std::string& request) {
  util::Result<util::JsonValue> parsed = util::ParseJSON(request);
  util::JsonValue answer = util::JsonValue::EmptyObject();
  answer.Set("result", *parsed->Find("params"));
  answer.Set("id", *parsed->Find("id"));
  return *util::EncodeJSON(answer);
}

// The answer whose result is the number 1; the id is the request's last key.
inline std::string AnswerOne(const std::string& request) {
  return R"({"result":1,)" + request.substr(request.rfind(R"("id":")"));
}

class PlatformRig {
 public:
  // Aborts on any failure: a benchmark without its channel measures nothing.
  PlatformRig(const std::string& name, Platform::Answer answer)
      : devnull_(open("/dev/null", O_WRONLY)) {
    std::string pattern = "/tmp/" + name + ".XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    util::LoggerOptions options;
    options.stderr_fd = devnull_;
    logger_ = *util::NewLogger(dir_ + "/logs", false, options);
    auto router = std::make_shared<http::Router>();
    service_ = *kuv::NewRPCService(router->root(), logger_, nullptr);
    server_ = std::make_unique<http::Server>(http::ServerOptions{}, router);
    if (server_->Listen()) std::abort();
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    platform_ = std::make_unique<Platform>(server_->port(), std::move(answer));
    while (service_->Stats().connections == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~PlatformRig() {
    platform_.reset();
    service_.reset();
    server_->Close();
    served_.wait();
    server_.reset();
    std::filesystem::remove_all(dir_);
    close(devnull_);
  }
  PlatformRig(const PlatformRig&) = delete;
  PlatformRig& operator=(const PlatformRig&) = delete;

  const std::shared_ptr<util::Logger>& logger() const { return logger_; }
  const std::shared_ptr<kuv::RPCService>& service() const { return service_; }
  const Platform& platform() const { return *platform_; }

 private:
  int devnull_;
  std::string dir_;
  std::shared_ptr<util::Logger> logger_;
  std::shared_ptr<kuv::RPCService> service_;
  std::unique_ptr<http::Server> server_;
  std::future<util::Error> served_;
  std::unique_ptr<Platform> platform_;
};

}  // namespace benchrpc
