/*
 * Runs a real server on a loopback port and drives its WebSocket connections with blocking Beast
 * clients, checking echoes, closing, write limits, paused reading and concurrent sends. The
 * fixture serves from a background thread; its route starts echo handlers on each upgraded
 * connection, stores the connection in a shared endpoint and fulfils a promise. Tests that use the
 * server side wait for that promise first. The close handler fulfils a second promise with the
 * error that ended the connection, which is how tests learn why it ended.
 */
#include "http/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/http_test_client.h"
#include "http/layers.h"
#include "http/server.h"
#include "support/wait_until.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// The server side: echoes every message, and keeps the connection for the test.
struct EchoEndpoint {
  // Once per connection; a second connection's end is not looked at.
  void Closed(util::Error err) {
    std::lock_guard lock(mu);
    // A promise can be fulfilled only once: without the flag, a second connection's end would make
    // set_value throw inside the close handler.
    if (closed_set) return;
    closed_set = true;
    closed.set_value(std::move(err));
  }

  // Guards socket and both flags, which the server's callbacks and the test body may touch from
  // different threads.
  std::mutex mu;
  std::shared_ptr<WebSocket> socket;
  std::promise<util::Error> closed;
  bool closed_set = false;
  std::promise<void> opened;
  bool opened_set = false;
  // Atomic so that tests can poll it without taking mu. A poisoned message is not counted, because
  // the handler throws first.
  std::atomic<int> received{0};
  // Messages that make the handler throw instead of echoing.
  std::string poison = "throw";
};

class WebSocketTest : public testing::Test {
 protected:
  WebSocketTest() : endpoint_(std::make_shared<EchoEndpoint>()) {
    auto router = std::make_shared<Router>();
    // Weak: the endpoint keeps the connection, which must not keep the endpoint.
    std::weak_ptr<EchoEndpoint> weak_endpoint = endpoint_;
    router->root().GET("/ws", [weak_endpoint](Context& ctx) {
      const bool upgraded =
          ctx.UpgradeWebSocket([weak_endpoint](std::shared_ptr<WebSocket> socket) {
            auto endpoint = weak_endpoint.lock();
            if (!endpoint) return;
            // The handlers belong to the connection, so a shared pointer captured in them would
            // let the connection keep itself alive.
            std::weak_ptr<WebSocket> weak = socket;
            // Copied so that the comparison needs neither the endpoint nor its lock.
            const std::string poison = endpoint->poison;
            socket->Start({[weak, weak_endpoint, poison](std::string message, bool binary) {
                             if (message == poison) throw std::runtime_error("poisoned message");
                             if (auto endpoint = weak_endpoint.lock()) ++endpoint->received;
                             if (auto self = weak.lock()) self->Send("echo:" + message, binary);
                           },
                           [weak_endpoint](util::Error err) {
                             if (auto endpoint = weak_endpoint.lock()) endpoint->Closed(err);
                           }});
            // Taken only after Start, because the close handler locks the same non-recursive
            // mutex. The handlers are installed and socket is stored before the promise is
            // fulfilled, so a test woken by it finds a connection ready for use.
            std::lock_guard lock(endpoint->mu);
            endpoint->socket = socket;
            if (!endpoint->opened_set) {
              endpoint->opened_set = true;
              endpoint->opened.set_value();
            }
          });
      // A plain GET ends here with 400, which other tests also use to see that the server still
      // answers.
      if (!upgraded) ctx.Write(400, "text/plain", "not a websocket handshake");
    });
    ServerOptions options;
    options.error_log = [this](std::string_view line) {
      std::lock_guard lock(errors_mu_);
      errors_ += std::string(line) + "\n";
    };
    server_ = std::make_unique<Server>(options, router);
    // Listening comes before the serving thread starts, so port() is settled and a client can
    // connect as soon as the constructor returns.
    EXPECT_TRUE(server_->Listen().ok());
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  // Close makes Serve return, and the wait must follow it, since otherwise the server could be
  // destroyed while Serve still runs on it. The null check is for a test that has destroyed the
  // server itself; served_ must still be a valid future here.
  ~WebSocketTest() override {
    if (server_) server_->Close();
    served_.wait();
    server_.reset();
    std::lock_guard lock(endpoint_->mu);
    endpoint_->socket.reset();
  }

  std::string errors() {
    std::lock_guard lock(errors_mu_);
    return errors_;
  }

  std::unique_ptr<websocket::stream<tcp::socket>> Connect() {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
    beast::get_lowest_layer(*ws).connect(
        {boost::asio::ip::make_address("127.0.0.1"), server_->port()});
    // Zero lifts the client's own message limit, so that an echo of more than 16 MiB can be read.
    ws->read_message_max(0);
    ws->handshake("127.0.0.1:" + std::to_string(server_->port()), "/ws");
    return ws;
  }

  // Returns whichever message arrives next, so it proves an echo only when nothing else is still
  // on its way to the client.
  std::string RoundTrip(websocket::stream<tcp::socket>& ws, const std::string& message) {
    ws.text(true);
    ws.write(boost::asio::buffer(message));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  boost::asio::io_context io_;
  // The mutex and text are declared before server_ and so destroyed after it: the log callback
  // reaches them through a bare this pointer.
  std::mutex errors_mu_;
  std::string errors_;
  std::shared_ptr<EchoEndpoint> endpoint_;
  std::unique_ptr<Server> server_;
  std::future<util::Error> served_;
};

TEST_F(WebSocketTest, EchoesMessagesOfAnySize) {
  auto ws = Connect();
  EXPECT_EQ(RoundTrip(*ws, "hello"), "echo:hello");
  // Past Beast's default 16 MiB limit: the server has none.
  const std::string big(20 * 1024 * 1024, 'x');
  EXPECT_EQ(RoundTrip(*ws, big), "echo:" + big);
  {
    std::lock_guard lock(endpoint_->mu);
    EXPECT_EQ(endpoint_->socket->target(), "/ws");
    EXPECT_EQ(endpoint_->socket->request_headers().Get("Host").value_or(""),
              "127.0.0.1:" + std::to_string(server_->port()));
  }
  ws->close(websocket::close_code::normal);
  // Taking the future after the close loses nothing: the promise keeps its value whether the
  // handler ran before or after this line.
  auto closed = endpoint_->closed.get_future();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(closed.get().ok());
}

TEST_F(WebSocketTest, ClosingTheServerLeavesUpgradedConnectionsOpen) {
  auto ws = Connect();
  // Without this wait the server might be closed before the route has taken the connection over.
  endpoint_->opened.get_future().wait();
  server_->Close();
  util::Error served = util::NewError("pending");
  ASSERT_EQ(served_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(served_.get().ok());
  // get() left served_ without a state, and the destructor waits on it. The deferred future makes
  // that wait valid: it runs the lambda in place and returns.
  served_ = std::async(std::launch::deferred, [] { return util::Error(); });
  EXPECT_EQ(RoundTrip(*ws, "still here"), "echo:still here");
}

TEST_F(WebSocketTest, ServerSideCloseSendsACloseFrameAfterQueuedMessages) {
  auto ws = Connect();
  endpoint_->opened.get_future().wait();
  std::shared_ptr<WebSocket> socket;
  {
    std::lock_guard lock(endpoint_->mu);
    socket = endpoint_->socket;
  }
  socket->Send("one");
  socket->Send("two");
  socket->Close();
  // The connection counts as closed at once, although both queued messages and the close frame are
  // still to be read by the client.
  EXPECT_FALSE(socket->IsOpen());
  beast::flat_buffer buffer;
  ws->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "one");
  buffer.clear();
  ws->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "two");
  buffer.clear();
  beast::error_code ec;
  ws->read(buffer, ec);
  // Beast reports error::closed after a closing handshake; a stream that merely broke off would
  // give another error.
  EXPECT_EQ(ec, websocket::error::closed);
}

TEST(WebSocketUpgradeTest, AFailureAfterTheUpgradeRequestAnswersInstead) {
  auto router = std::make_shared<Router>();
  router->root().Use(RecoveryLayer([](std::string_view) {}));
  router->root().GET("/ws", [](Context& ctx) {
    ctx.UpgradeWebSocket([](std::shared_ptr<WebSocket>) {});
    throw std::runtime_error("after the upgrade request");
  });
  Server server(ServerOptions{}, router);
  ASSERT_TRUE(server.Listen().ok());
  auto served = std::async(std::launch::async, [&server] { return server.Serve(); });
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  beast::get_lowest_layer(ws).connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  websocket::response_type response;
  beast::error_code ec;
  ws.handshake(response, "127.0.0.1:" + std::to_string(server.port()), "/ws", ec);
  // The handler asked for the upgrade and then threw, so the recovery layer's 500 reaches the
  // client in place of a 101, and the client's handshake fails.
  EXPECT_TRUE(ec);
  EXPECT_EQ(response.result_int(), 500);
  // Needed before the scope ends: a future from std::async blocks in its destructor until Serve
  // returns.
  server.Close();
  served.wait();
}

TEST_F(WebSocketTest, PlainRequestsToTheRouteAreNotUpgraded) {
  testsupport::HttpTestClient client(server_->port());
  const auto response = client.Send("GET", "/ws");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
}

// The server side of the one connection, once the route has taken it over.
std::shared_ptr<WebSocket> ServerSide(EchoEndpoint& endpoint) {
  // get_future may be called once per promise, so a test calls this helper once and does not also
  // take the opened future itself.
  endpoint.opened.get_future().wait();
  std::lock_guard lock(endpoint.mu);
  return endpoint.socket;
}

TEST_F(WebSocketTest, AWriteStalledPastTheLimitDropsTheConnection) {
  // A small fixed receive window, so that a client that does not read holds up the
  // server's writes after a few hundred KiB rather than after kernel autotuning.
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
  tcp::socket& raw = beast::get_lowest_layer(*ws);
  // Connect() cannot be used here: the receive buffer has to be set between opening and connecting
  // to bound the window from the start.
  raw.open(tcp::v4());
  raw.set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
  raw.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  ws->handshake("127.0.0.1:" + std::to_string(server_->port()), "/ws");
  const std::shared_ptr<WebSocket> socket = ServerSide(*endpoint_);
  auto closed = endpoint_->closed.get_future();

  socket->SetWriteStallLimit(std::chrono::milliseconds(200));
  const std::string big(1024 * 1024, 'x');
  // 16 MiB in all, far beyond what the socket buffers take with nobody reading, so a write stays
  // pending past the 200 ms limit.
  for (int i = 0; i < 16; ++i) socket->Send(big, /*binary=*/true);

  ASSERT_EQ(closed.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  const util::Error err = closed.get();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "write stalled for 200ms");
  EXPECT_FALSE(socket->IsOpen());
  EXPECT_EQ(socket->Send("dropped").Message(), "connection is closed");

  // Dropped without a close frame: the client sees the stream break, not a close.
  beast::flat_buffer buffer;
  beast::error_code ec;
  // Messages that arrived whole before the drop can still be read; the loop passes them to reach
  // the error that ends the stream.
  while (!ec) {
    buffer.clear();
    ws->read(buffer, ec);
  }
  EXPECT_NE(ec, websocket::error::closed);
}

TEST_F(WebSocketTest, AReadingClientIsNotDroppedByTheWriteStallLimit) {
  auto ws = Connect();
  const std::shared_ptr<WebSocket> socket = ServerSide(*endpoint_);
  // Generous, so that a busy machine scheduling the reader late is not taken for a stall.
  socket->SetWriteStallLimit(std::chrono::milliseconds(1500));
  // Far more than the socket buffers hold: every write waits on the client's reads.
  const std::string big(1024 * 1024, 'y');
  constexpr int kCount = 24;
  for (int i = 0; i < kCount; ++i) socket->Send(big, /*binary=*/true);
  for (int i = 0; i < kCount; ++i) {
    beast::flat_buffer buffer;
    ws->read(buffer);
    ASSERT_EQ(buffer.size(), big.size());
  }
  // An idle connection with the limit set stays too: only pending writes are timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  // The 1700 ms of idling outlast the 1500 ms limit, so a timer running with no write pending
  // would have dropped the connection by now.
  EXPECT_EQ(RoundTrip(*ws, "still here"), "echo:still here");
  EXPECT_TRUE(socket->IsOpen());

  socket->SetWriteStallLimit(std::chrono::milliseconds(0));
  ws->close(websocket::close_code::normal);
  auto closed = endpoint_->closed.get_future();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_TRUE(closed.get().ok());
}

TEST_F(WebSocketTest, AThrowingMessageHandlerEndsOnlyItsConnection) {
  auto ws = Connect();
  const std::shared_ptr<WebSocket> socket = ServerSide(*endpoint_);
  auto closed = endpoint_->closed.get_future();
  ws->text(true);
  // Matches the endpoint's poison text, so the handler throws before it counts or echoes.
  ws->write(boost::asio::buffer(std::string("throw")));
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(closed.get().Message(), "message handler failed: poisoned message");
  EXPECT_FALSE(socket->IsOpen());
  // The exception's text goes to the server's error log as well as to the close handler.
  EXPECT_NE(errors().find("poisoned message"), std::string::npos) << errors();
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws->read(buffer, ec);
  EXPECT_TRUE(ec);
  // The server goes on.
  testsupport::HttpTestClient client(server_->port());
  const auto response = client.Send("GET", "/ws");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
}

TEST_F(WebSocketTest, DestroyingTheServerEndsItsWebSocketsAndLaterUseFailsCleanly) {
  auto ws = Connect();
  const std::shared_ptr<WebSocket> socket = ServerSide(*endpoint_);
  auto closed = endpoint_->closed.get_future();
  server_->Close();
  // wait(), unlike get(), leaves served_ valid, so the destructor can wait on it again.
  served_.wait();
  EXPECT_TRUE(socket->IsOpen());  // closing the server leaves it open
  // Destroying the server, not closing it, is what ends the upgraded connection, with "server
  // closed" as its error.
  server_.reset();

  ASSERT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(closed.get().Message(), "server closed");
  EXPECT_FALSE(socket->IsOpen());
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws->read(buffer, ec);
  EXPECT_TRUE(ec);

  // The owner still holds the connection: nothing it does reaches the I/O context,
  // which is gone, and its release frees what is left.
  EXPECT_EQ(socket->Send("late").Message(), "connection is closed");
  socket->SetWriteStallLimit(std::chrono::milliseconds(10));
  socket->PauseReading();
  socket->ResumeReading();
  socket->Close();
  socket->Start({});
  std::lock_guard lock(endpoint_->mu);
  endpoint_->socket.reset();
}

TEST_F(WebSocketTest, APeerThatReadsTooSlowlyIsDroppedAtTheQueueLimit) {
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
  tcp::socket& raw = beast::get_lowest_layer(*ws);
  raw.open(tcp::v4());
  raw.set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
  raw.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  ws->read_message_max(0);
  ws->handshake("127.0.0.1:" + std::to_string(server_->port()), "/ws");
  const std::shared_ptr<WebSocket> socket = ServerSide(*endpoint_);
  auto closed = endpoint_->closed.get_future();

  constexpr std::size_t kLimit = 1024 * 1024;
  socket->SetWriteQueueLimit(kLimit);
  // Alone in the queue, a message larger than the limit still goes; the next one
  // would wait behind it past the limit.
  ASSERT_TRUE(socket->Send(std::string(16 * kLimit, 'x'), /*binary=*/true).ok());
  // The first message cannot drain into a peer that reads nothing, so this one would wait behind
  // it. The refusal does more than reject one message: the same error ends the connection.
  const util::Error refused = socket->Send(std::string(64 * 1024, 'y'), /*binary=*/true);
  EXPECT_EQ(refused.Message(), "write stalled: more than 1048576 bytes queued");

  ASSERT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(closed.get().Message(), "write stalled: more than 1048576 bytes queued");
  EXPECT_FALSE(socket->IsOpen());
  EXPECT_EQ(socket->Send("after").Message(), "connection is closed");
}

TEST_F(WebSocketTest, PausedReadingTakesNothingUntilResumed) {
  auto ws = Connect();
  const std::shared_ptr<WebSocket> socket = ServerSide(*endpoint_);
  EXPECT_EQ(RoundTrip(*ws, "first"), "echo:first");
  socket->PauseReading();
  // The read already waiting takes one more message; nothing after it is read.
  ws->text(true);
  for (const char* message : {"a", "b", "c"}) ws->write(boost::asio::buffer(std::string(message)));
  // Two are "first" and "a"; "b" and "c" must stay unread.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return endpoint_->received.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The sleep gives a message read in spite of the pause time to show up in the count.
  EXPECT_EQ(endpoint_->received.load(), 2);

  socket->ResumeReading();
  // "first", "a", "b" and "c" make four: the pause delayed messages but lost none.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return endpoint_->received.load() == 4; }));
  for (const char* expected : {"echo:a", "echo:b", "echo:c"}) {
    beast::flat_buffer buffer;
    ws->read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), expected);
  }
}

// Small frames go straight to the socket from the sending thread, large ones through
// the connection's queue, and Beast answers the peer's pings on its own: none of them
// may cut into another's frame or overtake what one sender sent before.
TEST_F(WebSocketTest, SendersOnManyThreadsKeepEveryFrameWholeAndInOrderWhileThePeerPings) {
  auto ws = Connect();
  const std::shared_ptr<WebSocket> socket = ServerSide(*endpoint_);
  constexpr int kSenders = 4;
  constexpr int kEach = 600;
  const std::size_t sizes[] = {20, 3000, 40 * 1024};
  std::vector<std::thread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] {
      for (int seq = 0; seq < kEach; ++seq) {
        std::string message = std::to_string(sender) + ":" + std::to_string(seq) + ":";
        // Sizes rotate by sequence and sender, so at any one sequence number the senders differ:
        // at 0, sender 0 uses 20 bytes and sender 1 uses 3000. The longest prefix, such as
        // "3:599:", has 6 characters, so even the smallest size keeps it whole, and the rest is
        // the sender's letter.
        message.resize(sizes[(seq + sender) % 3], 'a' + static_cast<char>(sender));
        ASSERT_TRUE(socket->Send(std::move(message)).ok());
      }
    });
  }
  // The sequence number expected next from each sender. Order is checked per sender only, as the
  // threads may interleave freely.
  int next[kSenders] = {};
  int received = 0;
  int pongs = 0;
  // Runs inside ws->read on this thread, so pongs needs no lock.
  ws->control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  while (received < kSenders * kEach) {
    // A ping goes out at 0, 100, 200 and so on up to 2300, 24 in all, spread among the senders'
    // frames.
    if (received % 100 == 0) ws->ping({});
    beast::flat_buffer buffer;
    ws->read(buffer);
    ASSERT_TRUE(ws->got_text());
    const std::string message = beast::buffers_to_string(buffer.data());
    // stoi stops at the first colon: "2:17:ccc" gives 2.
    const int sender = std::stoi(message);
    ASSERT_GE(sender, 0);
    ASSERT_LT(sender, kSenders);
    const std::string prefix = std::to_string(sender) + ":" + std::to_string(next[sender]) + ":";
    ASSERT_EQ(message.substr(0, prefix.size()), prefix);
    // Prefix, size and last letter together expose a frame that was cut, mixed with another or
    // delivered out of turn.
    ASSERT_EQ(message.size(), sizes[(next[sender] + sender) % 3]);
    ASSERT_EQ(message.back(), 'a' + static_cast<char>(sender));
    ++next[sender];
    ++received;
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_GT(pongs, 0);
  EXPECT_EQ(RoundTrip(*ws, "still whole"), "echo:still whole");
}

}  // namespace
}  // namespace http
