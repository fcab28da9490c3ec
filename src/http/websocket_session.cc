#include "http/websocket_session.h"

#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <string>

#include "http/io_relief.h"
#include "http/websocket_direct_write.h"

namespace http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// "10s", "300ms", "1.5s": short enough for a log line, exact enough to match a setting.
std::string DurationText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (const auto fraction = ms % 1000; fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

// Direct writes declined before the socket's send buffer size is read again.
constexpr int kDeclinesBeforeBufferRead = 32;

// A read buffer that one large message grew past this is let go once the message is
// out of it: a connection that stays open must not keep its largest message's room.
constexpr std::size_t kKeptReadBufferBytes = 64 << 10;

util::Error ClosedError() { return util::NewError("connection is closed"); }

util::Error QueueFullError(std::size_t limit) {
  return util::Errorf("write stalled: more than {} bytes queued", limit);
}

}  // namespace

WebSocketSession::Io::Io(beast::tcp_stream stream)
    : ws(std::in_place, std::move(stream)),
      stall_timer(std::in_place, ws->get_executor()),
      strand(ws->get_executor()) {}

void WebSocketSession::Io::Release() {
  stall_timer.reset();
  ws.reset();
  strand.reset();
}

WebSocketSession::WebSocketSession(beast::tcp_stream stream, std::shared_ptr<ServerCore> core,
                                   std::string target, Headers headers, std::string remote_address)
    : core_(std::move(core)),
      io_(std::make_shared<Io>(std::move(stream))),
      target_(std::move(target)),
      headers_(std::move(headers)),
      remote_address_(std::move(remote_address)) {}

WebSocketSession::~WebSocketSession() {
  {
    std::lock_guard lock(write_mu_);
    CloseDirectLocked();
  }
  core_->RemoveWebSocket(this);
}

template <typename Fn>
bool WebSocketSession::Post(Fn&& fn) {
  return core_->WithLiveIo([&] { asio::post(*io_->strand, std::forward<Fn>(fn)); });
}

template <typename Fn>
bool WebSocketSession::Dispatch(Fn&& fn) {
  return core_->WithLiveIo([&] { asio::dispatch(*io_->strand, std::forward<Fn>(fn)); });
}

void WebSocketSession::Accept(beast::http::request<beast::http::string_body> request,
                              WebSocketOpen on_open) {
  // The header time-out of the HTTP side must not end a quiet WebSocket.
  beast::get_lowest_layer(ws()).expires_never();
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = std::chrono::seconds(30);
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws().set_option(timeout);
  ws().read_message_max(0);  // no limit
  ws().auto_fragment(false);
  // The stream keeps the callback, and the stream goes with this object.
  ws().control_callback(
      [this](websocket::frame_type kind, beast::string_view) { OnControlFrame(kind); });
  core_->AddWebSocket(this, shared_from_this(), io_);
  auto self = shared_from_this();
  auto owned_request =
      std::make_shared<beast::http::request<beast::http::string_body>>(std::move(request));
  ws().async_accept(*owned_request, [self, owned_request,
                                     on_open = std::move(on_open)](beast::error_code ec) mutable {
    if (ec) return;
    {
      std::lock_guard lock(self->write_mu_);
      const int fd = beast::get_lowest_layer(self->ws()).socket().native_handle();
      self->direct_fd_ = dup(fd);
      self->send_buffer_ = SendBufferSize(fd);
    }
    self->open_ = true;
    self->core_->workers->Post([self, on_open = std::move(on_open)] {
      on_open(std::static_pointer_cast<WebSocket>(self));
    });
  });
}

void WebSocketSession::Start(Handlers handlers) {
  {
    std::lock_guard lock(start_mu_);
    if (started_) return;
    started_ = true;
    pending_start_ = std::move(handlers);
  }
  if (!Post([self = shared_from_this()] { self->BeginReading(); })) EndPendingStart();
}

void WebSocketSession::EndPendingStart() {
  std::optional<Handlers> pending;
  {
    std::lock_guard lock(start_mu_);
    pending.swap(pending_start_);
  }
  if (pending && pending->on_close) {
    pending->on_close(finished_ && finish_error_ ? finish_error_ : ClosedError());
  }
}

void WebSocketSession::BeginReading() {
  Handlers handlers;
  {
    std::lock_guard lock(start_mu_);
    if (!pending_start_) return;
    handlers = std::move(*pending_start_);
    pending_start_.reset();
  }
  if (finished_) {
    // Ended before anyone listened (a failed or stalled write): the owner still has to
    // learn of it, or it keeps a dead connection.
    if (handlers.on_close) handlers.on_close(finish_error_);
    return;
  }
  handlers_ = std::move(handlers);
  reading_ = true;
  Read();
}

void WebSocketSession::Read() {
  // After a close frame the close itself reads until the peer's answer.
  if (!reading_ || finished_ || paused_ || read_in_flight_ || close_sent_) return;
  read_in_flight_ = true;
  ws().async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->read_in_flight_ = false;
    if (ec) {
      self->Finish(ec == websocket::error::closed ? util::Error() : util::NewError(ec.message()));
      return;
    }
    if (self->control_write_pending_.load(std::memory_order_relaxed)) {
      // Whatever Beast answered while reading this message has been written by now.
      std::lock_guard lock(self->write_mu_);
      self->control_write_pending_ = false;
    }
    std::string message = beast::buffers_to_string(self->read_buffer_.data());
    self->read_buffer_.consume(self->read_buffer_.size());
    if (self->read_buffer_.capacity() > kKeptReadBufferBytes) self->read_buffer_.shrink_to_fit();
    if (self->handlers_.on_message) {
      // A failing receiver costs its own connection, never the I/O thread.
      try {
        self->handlers_.on_message(std::move(message), !self->ws().got_text());
      } catch (const std::exception& e) {
        self->core_->ReportFailure(std::string("websocket message handler failed: ") + e.what());
        return self->Abort(util::Errorf("message handler failed: {}", e.what()));
      } catch (...) {
        self->core_->ReportFailure("websocket message handler failed");
        return self->Abort(util::NewError("message handler failed"));
      }
    }
    // Work the message lent this thread (a script settling a call, which sends the
    // script's next request) goes first: arming the next read looks at the socket,
    // which is empty then, and that look would only delay the work.
    if (internal::AfterLentWork([self] { self->Dispatch([self] { self->Read(); }); })) return;
    self->Read();
  });
}

void WebSocketSession::PauseReading() {
  Dispatch([self = shared_from_this()] { self->paused_ = true; });
}

void WebSocketSession::ResumeReading() {
  Post([self = shared_from_this()] {
    self->paused_ = false;
    self->Read();
  });
}

util::Error WebSocketSession::Send(std::string message, bool binary) {
  if (!open_.load()) return ClosedError();
  const std::size_t size = message.size();
  const std::size_t limit = queue_limit_.load();
  const std::size_t before = queued_bytes_.fetch_add(size);
  if (limit != 0 && before > 0 && before + size > limit) {
    queued_bytes_ -= size;
    util::Error err = QueueFullError(limit);
    Post([self = shared_from_this(), err] { self->Abort(err); });
    return err;
  }
  DirectWrite direct = DirectWrite::kNotTried;
  util::Error failure;
  bool post_next = false;
  {
    std::lock_guard lock(write_mu_);
    if (write_closed_ || close_requested_) {
      queued_bytes_ -= size;
      return ClosedError();
    }
    direct = TryWriteDirect(message, binary, failure);
    if (direct == DirectWrite::kNotTried) {
      queue_.push_back(Outgoing{std::move(message), binary, false, size});
    }
    if (direct == DirectWrite::kWritten || direct == DirectWrite::kFailed) {
      queued_bytes_ -= size;
    } else if (!writing_ && !next_write_posted_) {
      next_write_posted_ = post_next = true;
    }
  }
  if (failure) {
    Post([self = shared_from_this(), failure] { self->Abort(failure); });
    return failure;
  }
  if (post_next && !Post([self = shared_from_this()] { self->WriteNext(); })) {
    return ClosedError();  // the server is gone, and what was queued with it
  }
  return util::Error();
}

WebSocketSession::DirectWrite WebSocketSession::TryWriteDirect(const std::string& message,
                                                               bool binary, util::Error& failure) {
  if (!queue_.empty() || writing_ || control_write_pending_ || direct_fd_ < 0) {
    return DirectWrite::kNotTried;
  }
  const DirectWriteResult result =
      WriteFrameDirect(direct_fd_, send_buffer_, message, binary, unsent_);
  if (result.error != 0) {
    failure = util::NewError(util::ErrnoText(result.error));
    return DirectWrite::kFailed;
  }
  if (result.declined) {
    // The kernel grows a busy socket's buffer over time: look again now and then, not
    // at every message of a busy connection.
    if (++declines_since_buffer_read_ == kDeclinesBeforeBufferRead) {
      declines_since_buffer_read_ = 0;
      send_buffer_ = SendBufferSize(direct_fd_);
    }
    return DirectWrite::kNotTried;
  }
  if (result.written == result.frame_size) return DirectWrite::kWritten;
  // Only a kernel short of memory takes part of a frame that fits: the rest goes first,
  // as it is, before anything else.
  queue_.push_back(
      Outgoing{FrameRemainder(message, binary, result.written), binary, true, message.size()});
  raw_pending_ = true;
  return DirectWrite::kPartial;
}

void WebSocketSession::OnControlFrame(websocket::frame_type kind) {
  if (kind == websocket::frame_type::pong) return;  // Beast answers nothing to a pong
  std::lock_guard lock(write_mu_);
  control_write_pending_ = true;
  unsent_.known = false;
  if (raw_pending_) {
    // Beast's answer would land inside the rest of a frame: the stream can no longer
    // be kept whole.
    Post([self = shared_from_this()] {
      self->Abort(util::NewError("control frame during a partial write"));
    });
  }
}

void WebSocketSession::CloseDirectLocked() {
  if (direct_fd_ < 0) return;
  close(direct_fd_);
  direct_fd_ = -1;
}

void WebSocketSession::WriteNext() {
  bool send_close = false;
  {
    std::lock_guard lock(write_mu_);
    next_write_posted_ = false;
    if (writing_ || write_closed_) return;
    if (!queue_.empty()) {
      in_flight_ = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
    } else if (close_requested_ && !close_sent_) {
      close_sent_ = true;
      writing_ = true;
      send_close = true;
    } else {
      return;
    }
    unsent_.known = false;
  }
  write_started_ = std::chrono::steady_clock::now();
  WatchWrite();
  if (send_close) {
    ws().async_close(websocket::close_code::normal,
                     [self = shared_from_this()](beast::error_code ec) {
                       {
                         std::lock_guard lock(self->write_mu_);
                         self->writing_ = false;
                       }
                       // Without a read of its own the close has no one else to end it.
                       if (!self->read_in_flight_) {
                         self->Finish(ec ? util::NewError(ec.message()) : util::Error());
                       }
                     });
    return;
  }
  auto on_written = [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->OnWritten(ec);
  };
  if (in_flight_.raw) {
    asio::async_write(beast::get_lowest_layer(ws()), asio::buffer(in_flight_.bytes),
                      std::move(on_written));
  } else {
    ws().binary(in_flight_.binary);
    ws().async_write(asio::buffer(in_flight_.bytes), std::move(on_written));
  }
}

void WebSocketSession::OnWritten(const beast::error_code& ec) {
  queued_bytes_ -= in_flight_.counted;
  in_flight_ = Outgoing{};
  {
    std::lock_guard lock(write_mu_);
    writing_ = false;
    raw_pending_ = false;  // at most one partial frame at a time: it went first
    if (ec) {
      for (const Outgoing& item : queue_) queued_bytes_ -= item.counted;
      queue_.clear();
    }
  }
  if (ec) {
    Finish(util::NewError(ec.message()));
    return;
  }
  WriteNext();
}

void WebSocketSession::SetWriteStallLimit(std::chrono::milliseconds limit) {
  Dispatch([self = shared_from_this(), limit] {
    self->stall_limit_ = limit;
    // Measured from now for the write in flight; a watch armed for the old limit goes.
    self->write_started_ = std::chrono::steady_clock::now();
    ++self->stall_generation_;
    self->stall_watch_armed_ = false;
    self->io_->stall_timer->cancel();
    self->WatchWrite();
  });
}

void WebSocketSession::SetWriteQueueLimit(std::size_t bytes) { queue_limit_ = bytes; }

void WebSocketSession::WatchWrite() {
  if (stall_watch_armed_ || finished_ || stall_limit_.count() <= 0) return;
  {
    std::lock_guard lock(write_mu_);
    if (!writing_) return;
  }
  stall_watch_armed_ = true;
  io_->stall_timer->expires_at(write_started_ + stall_limit_);
  io_->stall_timer->async_wait(
      [self = shared_from_this(), generation = stall_generation_](beast::error_code ec) {
        if (generation != self->stall_generation_) return;
        self->stall_watch_armed_ = false;
        if (!ec) self->CheckStall();
      });
}

void WebSocketSession::CheckStall() {
  if (finished_) return;
  {
    std::lock_guard lock(write_mu_);
    if (!writing_) return;
  }
  // The watch may have been set for a write that has completed since: only the write
  // in flight counts.
  if (std::chrono::steady_clock::now() - write_started_ >= stall_limit_) {
    OnWriteStalled();
    return;
  }
  WatchWrite();
}

void WebSocketSession::OnWriteStalled() {
  Abort(util::NewError("write stalled for " + DurationText(stall_limit_)));
}

void WebSocketSession::Abort(util::Error err) {
  if (finished_) return;
  Finish(std::move(err));
  // The write in flight then completes with an error and clears the queue. A zero
  // linger makes the close a reset, so the kernel does not keep retrying the backlog
  // towards a peer that will not take it.
  beast::error_code ignored;
  beast::get_lowest_layer(ws()).socket().set_option(asio::socket_base::linger(true, 0), ignored);
  std::lock_guard lock(write_mu_);
  CloseDirectLocked();
  beast::get_lowest_layer(ws()).close();
}

void WebSocketSession::Close() {
  open_ = false;
  {
    std::lock_guard lock(write_mu_);
    if (write_closed_ || close_requested_) return;
    close_requested_ = true;
    if (writing_ || next_write_posted_) return;
    next_write_posted_ = true;
  }
  Post([self = shared_from_this()] { self->WriteNext(); });
}

void WebSocketSession::EndWithServer() {
  // No I/O thread runs any more: this thread is the only one on the strand's state.
  open_ = false;
  if (!finished_) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws()).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    {
      std::lock_guard lock(write_mu_);
      CloseDirectLocked();
      beast::get_lowest_layer(ws()).close();
    }
    Finish(util::NewError("server closed"));
  }
  EndPendingStart();
}

void WebSocketSession::Finish(util::Error err) {
  if (finished_) return;
  finished_ = true;
  open_ = false;
  {
    std::lock_guard lock(write_mu_);
    write_closed_ = true;
    CloseDirectLocked();
    // What waits behind the write in flight (if any) will never go.
    for (const Outgoing& item : queue_) queued_bytes_ -= item.counted;
    queue_.clear();
  }
  ++stall_generation_;
  io_->stall_timer->cancel();
  finish_error_ = err;
  if (!reading_) return;
  Handlers handlers = std::move(handlers_);
  // Let go of what the handlers hold: they often hold this connection.
  handlers_ = Handlers{};
  if (handlers.on_close) handlers.on_close(std::move(err));
}

}  // namespace http::internal
