// The platform channel of the script and RPC benchmarks: a web server with the RPC
// service on 127.0.0.1 and a platform connected to it that answers every request at
// once, with a logger writing to a temporary folder of its own and nothing to the
// terminal.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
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

// The platform's end, asynchronous on one I/O thread of its own as the platform runs
// it: answers each request (a message with an "id") with what `answer` makes of its
// text and counts the notices, or, without an `answer`, sends every message back as it
// came (the peer of a bare echo).
class Platform {
 public:
  using Answer = std::function<std::string(const std::string& request)>;

  // Aborts when it cannot connect: a benchmark without its peer measures nothing.
  Platform(uint16_t port, const std::string& target, Answer answer)
      : ws_(io_), answer_(std::move(answer)) {
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws_).connect({boost::asio::ip::make_address("127.0.0.1"), port},
                                                ec);
    if (!ec) ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) std::abort();
    ws_.text(true);
    Read();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Platform() {
    boost::asio::post(io_, [this] {
      boost::beast::error_code ignored;
      boost::beast::get_lowest_layer(ws_).shutdown(boost::asio::ip::tcp::socket::shutdown_both,
                                                   ignored);
    });
    thread_.join();
  }
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  std::size_t notices() const { return notices_; }

 private:
  void Read() {
    ws_.async_read(buffer_, [this](boost::beast::error_code ec, std::size_t) {
      if (ec) return;
      std::string text = boost::beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (answer_) {
        if (text.find(R"("id":")") == std::string::npos) {
          ++notices_;
          return Read();
        }
        text = answer_(text);
        // An empty answer: the message was a notice whose parameters hold an "id".
        if (text.empty()) {
          ++notices_;
          return Read();
        }
      }
      writes_.push_back(std::move(text));
      if (writes_.size() == 1) Write();
      Read();
    });
  }
  void Write() {
    ws_.async_write(boost::asio::buffer(writes_.front()),
                    [this](boost::beast::error_code ec, std::size_t) {
                      if (ec) return;
                      writes_.pop_front();
                      if (!writes_.empty()) Write();
                    });
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  const Answer answer_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> writes_;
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

// The answer whose result is the number 1, for a request read as a whole: nothing (an
// empty text) for a notice, whatever its parameters hold.
inline std::string AnswerRequestsWithOne(const std::string& message) {
  util::Result<util::JsonValue> parsed = util::ParseJSON(message);
  const util::JsonValue* id = parsed.ok() ? parsed->Find("id") : nullptr;
  if (id == nullptr) return "";
  return R"({"result":1,"id":)" + *util::EncodeJSON(*id) + "}";
}

// The answer whose result is the number 1; the id is the request's last key.
inline std::string AnswerOne(const std::string& request) {
  return R"({"result":1,)" + request.substr(request.rfind(R"("id":")"));
}

// A folder of its own under the temporary directory, removed with the object.
class TempFolder {
 public:
  // Aborts on failure: a benchmark without its folder measures nothing.
  explicit TempFolder(const std::string& name) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::string pattern = (base / (name + ".XXXXXX")).string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class PlatformRig {
 public:
  // Aborts on any failure: a benchmark without its channel measures nothing.
  PlatformRig(const std::string& name, Platform::Answer answer)
      : folder_(name), devnull_(open("/dev/null", O_WRONLY)) {
    util::LoggerOptions options;
    options.stderr_fd = devnull_;
    logger_ = *util::NewLogger(folder_.path() + "/logs", false, options);
    auto router = std::make_shared<http::Router>();
    service_ = *kuv::NewRPCService(router->root(), logger_, nullptr);
    server_ = std::make_unique<http::Server>(http::ServerOptions{}, router);
    if (server_->Listen()) std::abort();
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    platform_ = std::make_unique<Platform>(server_->port(), "/v1/extension/rpc", std::move(answer));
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
    logger_.reset();
    close(devnull_);
  }
  PlatformRig(const PlatformRig&) = delete;
  PlatformRig& operator=(const PlatformRig&) = delete;

  const std::shared_ptr<util::Logger>& logger() const { return logger_; }
  const std::shared_ptr<kuv::RPCService>& service() const { return service_; }
  const Platform& platform() const { return *platform_; }
  uint16_t port() const { return server_->port(); }

 private:
  TempFolder folder_;
  int devnull_;
  std::shared_ptr<util::Logger> logger_;
  std::shared_ptr<kuv::RPCService> service_;
  std::unique_ptr<http::Server> server_;
  std::future<util::Error> served_;
  std::unique_ptr<Platform> platform_;
};

}  // namespace benchrpc
