#include "http/io_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/http_test_client.h"
#include "http/router.h"
#include "http/server.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// One I/O thread only: a WebSocket message "hold" lends it to a task that waits until
// the test lets go; every other message is echoed.
class LentIoThreadTest : public testing::Test {
 protected:
  LentIoThreadTest() {
    auto router = std::make_shared<Router>();
    router->root().GET("/plain", [](Context& ctx) { ctx.Write(200, "text/plain", "served"); });
    router->root().GET("/ws", [this](Context& ctx) {
      ctx.UpgradeWebSocket([this](std::shared_ptr<WebSocket> socket) {
        std::weak_ptr<WebSocket> weak = socket;
        socket->Start({[this, weak](std::string message, bool) {
                         if (message == "hold") {
                           lendable_ = CanLendThisIoThread();
                           if (!lendable_) return;
                           PostLentToThisIoThread([this](bool lent) {
                             if (!lent) return;
                             held_.set_value();
                             release_.wait_for(10s);
                           });
                           return;
                         }
                         if (auto self = weak.lock()) self->Send("echo:" + message);
                       },
                       [](util::Error) {}});
        std::lock_guard lock(mu_);
        sockets_.push_back(std::move(socket));
      });
    });
    ServerOptions options;
    options.io_threads = 1;
    server_ = std::make_unique<Server>(options, router);
    EXPECT_TRUE(server_->Listen().ok());
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~LentIoThreadTest() override {
    let_go_.set_value();
    server_->Close();
    served_.wait();
    server_.reset();
  }

  std::unique_ptr<websocket::stream<tcp::socket>> Connect() {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
    beast::get_lowest_layer(*ws).connect(
        {boost::asio::ip::make_address("127.0.0.1"), server_->port()});
    ws->handshake("127.0.0.1:" + std::to_string(server_->port()), "/ws");
    return ws;
  }

  boost::asio::io_context io_;
  std::mutex mu_;
  std::vector<std::shared_ptr<WebSocket>> sockets_;
  std::promise<void> held_;
  std::promise<void> let_go_;
  std::shared_future<void> release_ = let_go_.get_future().share();
  std::atomic<bool> lendable_{false};
  std::unique_ptr<Server> server_;
  std::future<util::Error> served_;
};

TEST_F(LentIoThreadTest, OnlyAnIoThreadCanBeLent) { EXPECT_FALSE(CanLendThisIoThread()); }

TEST_F(LentIoThreadTest, WhileTheOnlyIoThreadIsLentItsConnectionsAreStillServed) {
  auto holder = Connect();
  auto other = Connect();
  holder->write(boost::asio::buffer(std::string("hold")));
  ASSERT_EQ(held_.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(lendable_.load());

  const auto start = std::chrono::steady_clock::now();
  other->write(boost::asio::buffer(std::string("still here")));
  beast::flat_buffer buffer;
  other->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:still here");
  // The connection that lent the thread reads on too.
  holder->write(boost::asio::buffer(std::string("and here")));
  buffer.clear();
  holder->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:and here");
  testsupport::HttpTestClient client(server_->port());
  const auto response = client.Send("GET", "/plain");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "served");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace http
