// The Beast side of `WebSocket`. Internal to the http module.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "http/server_core.h"
#include "http/websocket.h"

namespace http::internal {

class WebSocketSession : public WebSocket,
                         public Closable,
                         public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(boost::beast::tcp_stream stream, std::shared_ptr<ServerCore> core,
                   std::string target, Headers headers, std::string remote_address);
  ~WebSocketSession() override;

  // Answers the handshake, then hands the connection to `on_open` on a worker.
  void Accept(boost::beast::http::request<boost::beast::http::string_body> request,
              WebSocketOpen on_open);

  void Start(Handlers handlers) override;
  void Send(std::string message, bool binary) override;
  void Close() override;
  bool IsOpen() const override { return open_.load(); }
  void SetWriteStallLimit(std::chrono::milliseconds limit) override;
  const std::string& target() const override { return target_; }
  const Headers& request_headers() const override { return headers_; }
  const std::string& remote_address() const override { return remote_address_; }

  // Drops the connection without a close frame (the server is going away).
  void CloseNow() override;

 private:
  void Read();
  void Write();
  void Finish(util::Error err);
  // Starts (or restarts) the stall watch for the write just begun; stops it when idle.
  void WatchWrite();
  void OnWriteStalled();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::shared_ptr<ServerCore> core_;
  const std::string target_;
  const Headers headers_;
  const std::string remote_address_;
  std::atomic<bool> open_{false};

  // Touched on the strand only.
  Handlers handlers_;
  bool reading_ = false;
  bool finished_ = false;
  boost::beast::flat_buffer read_buffer_;
  std::deque<std::pair<std::string, bool>> queue_;
  bool writing_ = false;
  bool close_requested_ = false;
  bool close_sent_ = false;
  // Kept for a `Start` that comes after the connection already ended.
  util::Error finish_error_;
  std::chrono::milliseconds stall_limit_{0};
  boost::asio::steady_timer stall_timer_;
  // Tells a stall timer that fired from one that a later write replaced.
  uint64_t write_generation_ = 0;
};

}  // namespace http::internal
