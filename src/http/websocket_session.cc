#include "http/websocket_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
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

}  // namespace

WebSocketSession::WebSocketSession(beast::tcp_stream stream, std::shared_ptr<ServerCore> core,
                                   std::string target, Headers headers, std::string remote_address)
    : ws_(std::move(stream)),
      core_(std::move(core)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      remote_address_(std::move(remote_address)),
      stall_timer_(ws_.get_executor()) {}

WebSocketSession::~WebSocketSession() { core_->RemoveWebSocket(this); }

void WebSocketSession::Accept(beast::http::request<beast::http::string_body> request,
                              WebSocketOpen on_open) {
  // The header time-out of the HTTP side must not end a quiet WebSocket.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = std::chrono::seconds(30);
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws_.set_option(timeout);
  ws_.read_message_max(0);  // no limit
  ws_.auto_fragment(false);
  core_->AddWebSocket(shared_from_this());
  auto self = shared_from_this();
  auto owned_request =
      std::make_shared<beast::http::request<beast::http::string_body>>(std::move(request));
  ws_.async_accept(*owned_request, [self, owned_request,
                                    on_open = std::move(on_open)](beast::error_code ec) mutable {
    if (ec) return;
    self->open_ = true;
    self->core_->workers->Post([self, on_open = std::move(on_open)] {
      on_open(std::static_pointer_cast<WebSocket>(self));
    });
  });
}

void WebSocketSession::Start(Handlers handlers) {
  asio::dispatch(ws_.get_executor(),
                 [self = shared_from_this(), handlers = std::move(handlers)]() mutable {
                   if (self->reading_) return;
                   if (self->finished_) {
                     // Ended before anyone listened (a failed or stalled write): the
                     // owner still has to learn of it, or it keeps a dead connection.
                     if (handlers.on_close) handlers.on_close(self->finish_error_);
                     return;
                   }
                   self->handlers_ = std::move(handlers);
                   self->reading_ = true;
                   self->Read();
                 });
}

void WebSocketSession::Read() {
  ws_.async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->Finish(ec == websocket::error::closed ? util::Error() : util::NewError(ec.message()));
      return;
    }
    std::string message = beast::buffers_to_string(self->read_buffer_.data());
    self->read_buffer_.consume(self->read_buffer_.size());
    if (self->handlers_.on_message)
      self->handlers_.on_message(std::move(message), !self->ws_.got_text());
    self->Read();
  });
}

void WebSocketSession::Send(std::string message, bool binary) {
  if (!open_.load()) return;
  asio::post(ws_.get_executor(),
             [self = shared_from_this(), message = std::move(message), binary]() mutable {
               if (self->finished_ || self->close_requested_) return;
               self->queue_.emplace_back(std::move(message), binary);
               if (!self->writing_) self->Write();
             });
}

void WebSocketSession::Write() {
  if (queue_.empty()) {
    writing_ = false;
    if (close_requested_ && !close_sent_ && !finished_) {
      close_sent_ = true;
      writing_ = true;
      ws_.async_close(websocket::close_code::normal,
                      [self = shared_from_this()](beast::error_code) {
                        self->writing_ = false;
                        self->WatchWrite();
                      });
    }
    WatchWrite();
    return;
  }
  writing_ = true;
  WatchWrite();
  ws_.binary(queue_.front().second);
  ws_.async_write(asio::buffer(queue_.front().first),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    self->queue_.pop_front();
                    if (ec) {
                      self->queue_.clear();
                      self->writing_ = false;
                      self->Finish(util::NewError(ec.message()));
                      return;
                    }
                    self->Write();
                  });
}

void WebSocketSession::SetWriteStallLimit(std::chrono::milliseconds limit) {
  asio::dispatch(ws_.get_executor(), [self = shared_from_this(), limit] {
    self->stall_limit_ = limit;
    self->WatchWrite();
  });
}

void WebSocketSession::WatchWrite() {
  ++write_generation_;
  if (!writing_ || finished_ || stall_limit_.count() <= 0) {
    stall_timer_.cancel();
    return;
  }
  stall_timer_.expires_after(stall_limit_);
  stall_timer_.async_wait(
      [self = shared_from_this(), generation = write_generation_](beast::error_code ec) {
        // A cancelled wait, or one whose write has completed meanwhile (its completion
        // may already be queued behind this handler on the strand).
        if (ec || generation != self->write_generation_) return;
        self->OnWriteStalled();
      });
}

void WebSocketSession::OnWriteStalled() {
  if (finished_) return;
  Finish(util::NewError("write stalled for " + DurationText(stall_limit_)));
  // A close frame would queue behind the stuck write: drop the TCP connection instead.
  // The write in flight then completes with an error and clears the queue.
  // A zero linger makes the close a reset, so the kernel does not keep retrying the
  // backlog towards a peer that will not take it.
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::linger(true, 0), ignored);
  beast::get_lowest_layer(ws_).close();
}

void WebSocketSession::Close() {
  open_ = false;
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->finished_ || self->close_requested_) return;
    self->close_requested_ = true;
    if (!self->writing_) self->Write();
  });
}

void WebSocketSession::CloseNow() {
  open_ = false;
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both,
                                                         ignored);
    beast::get_lowest_layer(self->ws_).close();
  });
}

void WebSocketSession::Finish(util::Error err) {
  if (finished_) return;
  finished_ = true;
  open_ = false;
  stall_timer_.cancel();
  finish_error_ = err;
  if (!reading_) return;
  if (handlers_.on_close) handlers_.on_close(std::move(err));
  // Let go of what the handlers hold: they often hold this connection.
  handlers_ = Handlers{};
}

}  // namespace http::internal
