#include "http/websocket_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <string>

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

WebSocketSession::~WebSocketSession() { core_->RemoveWebSocket(this); }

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
  core_->AddWebSocket(this, shared_from_this(), io_);
  auto self = shared_from_this();
  auto owned_request =
      std::make_shared<beast::http::request<beast::http::string_body>>(std::move(request));
  ws().async_accept(*owned_request, [self, owned_request,
                                     on_open = std::move(on_open)](beast::error_code ec) mutable {
    if (ec) return;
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
    std::string message = beast::buffers_to_string(self->read_buffer_.data());
    self->read_buffer_.consume(self->read_buffer_.size());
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
  const bool posted =
      Post([self = shared_from_this(), message = std::move(message), binary, size]() mutable {
        if (self->finished_ || self->close_requested_) {
          self->queued_bytes_ -= size;
          return;
        }
        self->queue_.emplace_back(std::move(message), binary);
        if (!self->writing_) self->Write();
      });
  if (!posted) {
    queued_bytes_ -= size;
    return ClosedError();
  }
  return util::Error();
}

void WebSocketSession::Write() {
  if (queue_.empty()) {
    writing_ = false;
    if (close_requested_ && !close_sent_ && !finished_) {
      close_sent_ = true;
      writing_ = true;
      ws().async_close(websocket::close_code::normal,
                       [self = shared_from_this()](beast::error_code ec) {
                         self->writing_ = false;
                         self->WatchWrite();
                         // Without a read of its own the close has no one else to end it.
                         if (!self->read_in_flight_) {
                           self->Finish(ec ? util::NewError(ec.message()) : util::Error());
                         }
                       });
    }
    WatchWrite();
    return;
  }
  writing_ = true;
  WatchWrite();
  ws().binary(queue_.front().second);
  ws().async_write(asio::buffer(queue_.front().first),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->queued_bytes_ -= self->queue_.front().first.size();
                     self->queue_.pop_front();
                     if (ec) {
                       for (const auto& [text, binary] : self->queue_) {
                         self->queued_bytes_ -= text.size();
                       }
                       self->queue_.clear();
                       self->writing_ = false;
                       self->Finish(util::NewError(ec.message()));
                       return;
                     }
                     self->Write();
                   });
}

void WebSocketSession::SetWriteStallLimit(std::chrono::milliseconds limit) {
  Dispatch([self = shared_from_this(), limit] {
    self->stall_limit_ = limit;
    self->WatchWrite();
  });
}

void WebSocketSession::SetWriteQueueLimit(std::size_t bytes) { queue_limit_ = bytes; }

void WebSocketSession::WatchWrite() {
  ++write_generation_;
  if (!writing_ || finished_ || stall_limit_.count() <= 0) {
    io_->stall_timer->cancel();
    return;
  }
  io_->stall_timer->expires_after(stall_limit_);
  io_->stall_timer->async_wait(
      [self = shared_from_this(), generation = write_generation_](beast::error_code ec) {
        // A cancelled wait, or one whose write has completed meanwhile (its completion
        // may already be queued behind this handler on the strand).
        if (ec || generation != self->write_generation_) return;
        self->OnWriteStalled();
      });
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
  beast::get_lowest_layer(ws()).close();
}

void WebSocketSession::Close() {
  open_ = false;
  Post([self = shared_from_this()] {
    if (self->finished_ || self->close_requested_) return;
    self->close_requested_ = true;
    if (!self->writing_) self->Write();
  });
}

void WebSocketSession::EndWithServer() {
  // No I/O thread runs any more: this thread is the only one on the strand's state.
  open_ = false;
  if (!finished_) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws()).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws()).close();
    Finish(util::NewError("server closed"));
  }
  EndPendingStart();
}

void WebSocketSession::Finish(util::Error err) {
  if (finished_) return;
  finished_ = true;
  open_ = false;
  io_->stall_timer->cancel();
  finish_error_ = err;
  if (!reading_) return;
  Handlers handlers = std::move(handlers_);
  // Let go of what the handlers hold: they often hold this connection.
  handlers_ = Handlers{};
  if (handlers.on_close) handlers.on_close(std::move(err));
}

}  // namespace http::internal
