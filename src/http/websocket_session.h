// The Beast side of `WebSocket`. Internal to the http module.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "http/server_core.h"
#include "http/websocket.h"
#include "http/websocket_direct_write.h"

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

  // A message on its way out. `raw` bytes are the rest of a frame that a direct write
  // began: they go to the socket as they are.
  struct Outgoing {
    std::string bytes;
    bool binary = false;
    bool raw = false;
    // What it counts in `queued_bytes_`.
    std::size_t counted = 0;
  };

  Stream& ws() { return *io_->ws; }
  void BeginReading();
  void Read();
  // Starts the next queued write, or the close frame once nothing is left. On the strand.
  void WriteNext();
  void OnWritten(const boost::beast::error_code& ec);
  enum class DirectWrite { kNotTried, kWritten, kPartial, kFailed };
  // Writes `message` straight to the socket when nothing is queued or in flight and the
  // kernel will take it whole; `write_mu_` is held. A partial write queues the rest.
  DirectWrite TryWriteDirect(const std::string& message, bool binary, util::Error& failure);
  // Seen by the reader before Beast answers a ping or a close frame itself: direct
  // writes stop until that answer is surely out.
  void OnControlFrame(boost::beast::websocket::frame_type kind);
  // Closes the duplicate descriptor of direct writes; `write_mu_` is held.
  void CloseDirectLocked();
  void Finish(util::Error err);
  // Drops the TCP connection without a close frame, which would queue behind a write
  // that does not move.
  void Abort(util::Error err);
  // Keeps one stall watch for as long as writes go on; each write only notes its start.
  void WatchWrite();
  void CheckStall();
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
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex start_mu_;
  bool started_ = false;
  std::optional<Handlers> pending_start_;

  // The write side, shared by the strand and the threads that write directly.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex write_mu_;
  std::deque<Outgoing> queue_;
  // A queued write or the close frame is in flight on the strand.
  bool writing_ = false;
  bool next_write_posted_ = false;
  bool close_requested_ = false;
  // The connection has ended: nothing more is written.
  bool write_closed_ = false;
  // Set and cleared under `write_mu_`; read without it by the reader, which alone clears it.
  std::atomic<bool> control_write_pending_{false};
  // The rest of a partial direct write waits in the queue or is being written.
  bool raw_pending_ = false;
  // A duplicate of the socket's descriptor, closed only under `write_mu_`, so that a
  // direct write never reaches a descriptor number the system has given to something
  // else after Beast closed its own.
  int direct_fd_ = -1;
  int send_buffer_ = 0;
  int declines_since_buffer_read_ = 0;
  // Forgotten whenever Beast writes to the socket (a queued message, a control frame).
  UnsentBound unsent_;

  // Touched on the strand only (or by the server's teardown once no I/O thread runs).
  Handlers handlers_;
  bool reading_ = false;
  bool read_in_flight_ = false;
  bool paused_ = false;
  bool finished_ = false;
  boost::beast::flat_buffer read_buffer_;
  Outgoing in_flight_;
  bool close_sent_ = false;
  // Kept for a `Start` that comes after the connection already ended.
  util::Error finish_error_;
  std::chrono::milliseconds stall_limit_{0};
  std::chrono::steady_clock::time_point write_started_;
  bool stall_watch_armed_ = false;
  // Tells a stall watch that was cancelled from the one in force.
  uint64_t stall_generation_ = 0;
};

}  // namespace http::internal
