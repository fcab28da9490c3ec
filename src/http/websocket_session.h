// The Beast side of `WebSocket`. Internal to the http module.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "http/server_core.h"
#include "http/websocket.h"

namespace http::internal {

class WebSocketSession : public WebSocket,
                         public Detachable,
                         public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(boost::beast::tcp_stream stream, std::shared_ptr<ServerCore> core,
                   std::string target, Headers headers, std::string remote_address);
  ~WebSocketSession() override;

  // Answers the handshake, then hands the connection to `on_open` on a worker. On the
  // strand of the connection.
  void Accept(boost::beast::http::request<boost::beast::http::string_body> request,
              WebSocketOpen on_open);

  void Start(Handlers handlers) override;
  util::Error Send(std::string message, bool binary) override;
  void Close() override;
  bool IsOpen() const override { return open_.load(); }
  void SetWriteStallLimit(std::chrono::milliseconds limit) override;
  void SetWriteQueueLimit(std::size_t bytes) override;
  void PauseReading() override;
  void ResumeReading() override;
  const std::string& target() const override { return target_; }
  const Headers& request_headers() const override { return headers_; }
  const std::string& remote_address() const override { return remote_address_; }

  void EndWithServer() override;

 private:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  // The socket, its timer and its strand: released by whichever of this connection and
  // the server goes first.
  struct Io : IoObjects {
    explicit Io(boost::beast::tcp_stream stream);
    void Release() override;

    std::optional<Stream> ws;
    std::optional<boost::asio::steady_timer> stall_timer;
    std::optional<boost::asio::any_io_executor> strand;
  };

  // Runs `fn` on the strand unless the server has gone; false then.
  template <typename Fn>
  bool Post(Fn&& fn);
  template <typename Fn>
  bool Dispatch(Fn&& fn);

  Stream& ws() { return *io_->ws; }
  void BeginReading();
  void Read();
  void Write();
  void Finish(util::Error err);
  // Drops the TCP connection without a close frame, which would queue behind a write
  // that does not move.
  void Abort(util::Error err);
  // Starts (or restarts) the stall watch for the write just begun; stops it when idle.
  void WatchWrite();
  void OnWriteStalled();
  // Ends whatever `Start` handed over that never reached the strand.
  void EndPendingStart();

  const std::shared_ptr<ServerCore> core_;
  const std::shared_ptr<Io> io_;
  const std::string target_;
  const Headers headers_;
  const std::string remote_address_;
  std::atomic<bool> open_{false};
  // Bytes given to `Send` and not yet written or dropped; checked against the limit
  // before anything is queued, so that posted messages count too.
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<std::size_t> queue_limit_{0};

  // The handlers between `Start` and the strand taking them.
  std::mutex start_mu_;
  bool started_ = false;
  std::optional<Handlers> pending_start_;

  // Touched on the strand only (or by the server's teardown once no I/O thread runs).
  Handlers handlers_;
  bool reading_ = false;
  bool read_in_flight_ = false;
  bool paused_ = false;
  bool finished_ = false;
  boost::beast::flat_buffer read_buffer_;
  std::deque<std::pair<std::string, bool>> queue_;
  bool writing_ = false;
  bool close_requested_ = false;
  bool close_sent_ = false;
  // Kept for a `Start` that comes after the connection already ended.
  util::Error finish_error_;
  std::chrono::milliseconds stall_limit_{0};
  // Tells a stall timer that fired from one that a later write replaced.
  uint64_t write_generation_ = 0;
};

}  // namespace http::internal
