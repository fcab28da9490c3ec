/*
 * Runs a WebSocket client on a thread of its own, so that a test can drive it with blocking calls.
 * Connect does the TCP connect and the handshake synchronously, starts the first read and then the
 * thread; from there each read starts the next, and sends are posted to that thread, so the stream
 * and the write queue need no lock. Text passes through OnText to an echo, a callback or
 * received_, where the Wait methods find it under mu_. Finish marks the end of the connection and
 * wakes the waiters.
 */
#include "support/platform_client.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

PlatformClient::PlatformClient() : ws_(io_) {}

util::Result<std::unique_ptr<PlatformClient>> PlatformClient::Connect(
    uint16_t port, PlatformClientOptions options) {
  std::unique_ptr<PlatformClient> client(new PlatformClient());
  beast::error_code ec;
  beast::get_lowest_layer(client->ws_).connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return util::Errorf("connect: {}", ec.message());
  // Zero turns off Beast's limit on message size; with the limit in place, a large message would
  // fail the read and end the connection.
  client->ws_.read_message_max(0);
  client->ws_.auto_fragment(false);
  if (options.origin) {
    // The decorator runs while the handshake request is built, so it has to be set before the
    // handshake call.
    client->ws_.set_option(websocket::stream_base::decorator(
        [origin = *options.origin](websocket::request_type& request) {
          request.set(beast::http::field::origin, origin);
        }));
  }
  websocket::response_type response;
  const std::string host = options.host.value_or("127.0.0.1:" + std::to_string(port));
  client->ws_.handshake(response, host, options.target, ec);
  if (ec) {
    return util::Errorf("handshake: {}: status {}", ec.message(), response.result_int());
  }
  // The first read is started before the thread exists, so the two cannot touch the stream at
  // once.
  client->Read();
  client->thread_ = std::thread([raw = client.get()] { raw->io_.run(); });
  return client;
}

PlatformClient::~PlatformClient() {
  if (!thread_.joinable()) return;  // the handshake failed: nothing runs
  Close();
  WaitClosed(std::chrono::seconds(2));
  // The work guard keeps run() going even after the connection has ended, so without the stop the
  // join would hang. After the join no handler can use this object any more.
  io_.stop();
  thread_.join();
}

void PlatformClient::Read() {
  ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
    if (ec) return Finish();
    std::string message = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    // Binary messages are taken off the buffer and dropped.
    if (ws_.got_text()) OnText(std::move(message));
    if (!reading_stopped_) Read();
  });
}

void PlatformClient::OnText(std::string text) {
  PlatformEcho echo;
  std::function<void(const std::string&)> on_message;
  {
    // Both settings are copied and the lock released before use, so a callback may itself call
    // SetEcho or SetOnMessage without a deadlock. An echo mode wins over a callback.
    std::lock_guard lock(mu_);
    echo = echo_;
    on_message = on_message_;
  }
  if (echo == PlatformEcho::kRaw) return Queue(std::move(text), false);
  if (echo == PlatformEcho::kAnswer) {
    util::Result<util::JsonValue> parsed = util::ParseJSON(text);
    // A message that lacks an id or a method is dropped without an answer. For
    // {"id":"7","method":"m","params":[1]} the answer holds "result" [1] and "id" "7".
    if (parsed.ok() && parsed->Find("id") != nullptr && parsed->Find("method") != nullptr) {
      util::JsonValue answer = util::JsonValue::EmptyObject();
      const util::JsonValue* params = parsed->Find("params");
      answer.Set("result", params != nullptr ? *params : util::JsonValue());
      answer.Set("id", *parsed->Find("id"));
      util::Result<std::string> encoded = util::EncodeJSON(answer);
      if (encoded.ok()) Queue(std::move(*encoded), false);
    }
    return;
  }
  if (on_message) return on_message(text);
  std::lock_guard lock(mu_);
  received_.push_back(std::move(text));
  last_received_ = std::chrono::steady_clock::now();
  changed_.notify_all();
}

void PlatformClient::Queue(std::string message, bool binary) {
  // Beast allows one write at a time: while one is under way the message just waits here, and the
  // write's handler sends it later.
  writes_.emplace_back(std::move(message), binary);
  if (!writing_) Write();
}

void PlatformClient::Write() {
  if (writes_.empty() || close_sent_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  ws_.binary(writes_.front().second);
  // The buffer only points into the front entry, which therefore stays queued until the handler
  // runs. Appending to a deque leaves references to its entries valid.
  ws_.async_write(asio::buffer(writes_.front().first), [this](beast::error_code ec, std::size_t) {
    writes_.pop_front();
    if (ec) {
      writes_.clear();
      writing_ = false;
      return;
    }
    Write();
  });
}

void PlatformClient::SendText(std::string text) {
  asio::post(io_, [this, text = std::move(text)]() mutable { Queue(std::move(text), false); });
}

void PlatformClient::SendBinary(std::string bytes) {
  asio::post(io_, [this, bytes = std::move(bytes)]() mutable { Queue(std::move(bytes), true); });
}

void PlatformClient::AnswerResult(const std::string& id, const std::string& raw_result) {
  // The result is spliced in as it is, so the caller must pass valid JSON, or may send a broken
  // answer on purpose; only the id is quoted. The pair "7" and "true" gives
  // {"result":true,"id":"7"}.
  SendText("{\"result\":" + raw_result + ",\"id\":" + util::Quote(id) + "}");
}

void PlatformClient::AnswerError(const std::string& id, int64_t code, const std::string& message,
                                 const std::optional<std::string>& raw_data) {
  std::string error = "{\"code\":" + std::to_string(code) + ",\"message\":" + util::Quote(message);
  if (raw_data) error += ",\"data\":" + *raw_data;
  SendText("{\"error\":" + error + "},\"id\":" + util::Quote(id) + "}");
}

std::optional<std::string> PlatformClient::WaitForMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, timeout, [this] { return !received_.empty(); })) {
    return std::nullopt;
  }
  std::string message = std::move(received_.front());
  received_.pop_front();
  return message;
}

std::optional<util::JsonValue> PlatformClient::WaitForJSON(std::chrono::milliseconds timeout) {
  std::optional<std::string> message = WaitForMessage(timeout);
  if (!message) return std::nullopt;
  util::Result<util::JsonValue> parsed = util::ParseJSON(*message);
  // The message operands are evaluated only when the expectation fails, so error() is not asked of
  // a good result.
  EXPECT_TRUE(parsed.ok()) << *message << ": " << parsed.error().Message();
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

bool PlatformClient::ReceivedNothingFor(std::chrono::milliseconds quiet) {
  std::unique_lock lock(mu_);
  // Messages already waiting do not count and stay queued: with two waiting, a third ends the wait
  // early and gives false.
  const std::size_t before = received_.size();
  changed_.wait_for(lock, quiet, [&] { return received_.size() != before; });
  return received_.size() == before;
}

void PlatformClient::SetEcho(PlatformEcho echo) {
  std::lock_guard lock(mu_);
  echo_ = echo;
}

void PlatformClient::SetOnMessage(std::function<void(const std::string&)> on_message) {
  std::lock_guard lock(mu_);
  on_message_ = std::move(on_message);
}

void PlatformClient::Close() {
  asio::post(io_, [this] {
    // Runs on the client's thread, so a second Close, or one after the connection ended, does
    // nothing. Once close_sent_ is set, Write starts no further message.
    if (close_sent_ || closed()) return;
    close_sent_ = true;
    if (reading_stopped_) {
      // A peer that does not read cannot take part in a close handshake: it just goes.
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
      return Finish();
    }
    // The handler has nothing to do: the pending read fails when the connection closes, and that
    // calls Finish.
    ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
  });
}

void PlatformClient::StopReading() {
  // A read already pending still completes and delivers its message; only the next one is not
  // started.
  asio::post(io_, [this] { reading_stopped_ = true; });
}

void PlatformClient::Finish() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

bool PlatformClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [this] { return closed_; });
}

bool PlatformClient::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace testsupport
