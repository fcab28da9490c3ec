// A stand-in for the platform on the RPC channel: a WebSocket client on 127.0.0.1 that
// can send any frame, waits for messages with a deadline, answers requests by id, and
// can echo on its own (for load).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "util/error.h"
#include "util/json.h"

namespace testsupport {

struct PlatformClientOptions {
  // Sent as the Origin header when set.
  std::optional<std::string> origin;
  // The Host header; "127.0.0.1:<port>" when unset.
  std::optional<std::string> host;
  std::string target = "/v1/extension/rpc";
};

enum class PlatformEcho {
  kOff,
  // Every request with an id is answered with its "params" as "result".
  kAnswer,
  // Every text message goes back unchanged.
  kRaw,
};

class PlatformClient {
 public:
  // Connects to 127.0.0.1:`port` and completes the handshake. A refused handshake
  // fails with a text that holds the HTTP status ("... status 403").
  static util::Result<std::unique_ptr<PlatformClient>> Connect(uint16_t port,
                                                               PlatformClientOptions options = {});
  // Closes the connection (with a close frame when it is still open) and joins.
  ~PlatformClient();
  PlatformClient(const PlatformClient&) = delete;
  PlatformClient& operator=(const PlatformClient&) = delete;

  void SendText(std::string text);
  void SendBinary(std::string bytes);
  // {"result":<raw_result>,"id":id}
  void AnswerResult(const std::string& id, const std::string& raw_result);
  // {"error":{"code":..,"message":..[,"data":<raw_data>]},"id":id}
  void AnswerError(const std::string& id, int64_t code, const std::string& message,
                   const std::optional<std::string>& raw_data = std::nullopt);

  // The next text message not yet taken (echoed messages are not kept), or nullopt
  // when none arrives in time.
  std::optional<std::string> WaitForMessage(std::chrono::milliseconds timeout);
  // The same, parsed; a message that is not JSON fails the current test.
  std::optional<util::JsonValue> WaitForJSON(std::chrono::milliseconds timeout);
  // Waits until no message arrived for `quiet`, and tells whether any had.
  bool ReceivedNothingFor(std::chrono::milliseconds quiet);

  void SetEcho(PlatformEcho echo);
  // Called on the client's thread for every text message, instead of keeping it.
  void SetOnMessage(std::function<void(const std::string&)> on_message);

  // Takes no message after the one being read: the server's writes then back up, as
  // with a platform that hangs. Such a client sees no end the server makes, and `Close`
  // then just drops the TCP connection.
  void StopReading();

  // Sends a close frame; the connection ends when the server answers it.
  void Close();
  // True once the connection has ended (either side closed it, or it broke).
  bool WaitClosed(std::chrono::milliseconds timeout);
  bool closed() const;

 private:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  PlatformClient();

  void Read();
  void Queue(std::string message, bool binary);
  void Write();
  void OnText(std::string text);
  void Finish();

  boost::asio::io_context io_;
  // Keeps the thread taking posted work while no read is pending (after `StopReading`).
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  Stream ws_;
  std::thread thread_;

  // Touched on the client's thread only.
  boost::beast::flat_buffer buffer_;
  std::deque<std::pair<std::string, bool>> writes_;
  bool writing_ = false;
  bool close_sent_ = false;
  bool reading_stopped_ = false;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> received_;
  std::chrono::steady_clock::time_point last_received_ = std::chrono::steady_clock::now();
  PlatformEcho echo_ = PlatformEcho::kOff;
  std::function<void(const std::string&)> on_message_;
  bool closed_ = false;
};

}  // namespace testsupport
