/*
 * Runs real servers on loopback ports and talks to them through a small client, both with
 * well-formed requests and with raw bytes. Most tests add any extra routes to the fixture's router
 * first, then start a server on a second thread and check what comes back. They cover connection
 * reuse, size limits, host checks, time limits and errors thrown by handlers. The last ones deal
 * with shutdown, including a server closed or destroyed from inside its own handler, where the
 * order of promises and waits decides what is being tested.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/http_test_client.h"
#include "http/layers.h"
#include "support/wait_until.h"

namespace http {
namespace {

using testsupport::HttpTestClient;

// A server on a free port serving `router` on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(std::shared_ptr<Router> router, ServerOptions options = {})
      : server_(std::make_unique<Server>(std::move(options), std::move(router))) {
    // Listening happens on the calling thread, so the port is known once the constructor returns
    // and a failure surfaces here as an exception. Only the blocking Serve call moves to another
    // thread.
    const util::Error err = server_->Listen();
    if (err) throw std::runtime_error(err.Message());
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  // Close comes first because it is what makes Serve return; waiting before it would hang. The
  // future is no longer valid once WaitServed has taken the result, and then there is nothing left
  // to wait for.
  ~RunningServer() {
    server_->Close();
    if (served_.valid()) served_.wait();
  }

  Server& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }
  // Waits for Serve to return; false when it has not within the time limit.
  bool WaitServed(util::Error* result) {
    // On a timeout the future stays valid and the destructor can still wait on it. After a
    // successful call the result is gone, so this must not be called again.
    if (served_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    *result = served_.get();
    return true;
  }

 private:
  // Declared before the future so that it is destroyed after it: the thread behind the future uses
  // this object.
  std::unique_ptr<Server> server_;
  std::future<util::Error> served_;
};

class ServerTest : public testing::Test {
 protected:
  ServerTest() : router_(std::make_shared<Router>()) {
    // Added ahead of the routes so that it wraps them. Its callback runs on the server's side
    // while the test reads the text, hence the lock here and in recovered().
    router_->root().Use(RecoveryLayer([this](std::string_view line) {
      std::lock_guard lock(mu_);
      recovered_ += line;
    }));
    router_->root().Any("/echo", [](Context& ctx) {
      ctx.Write(200, "text/plain", ctx.method() + " " + ctx.request().body);
    });
    router_->root().GET("/throw", [](Context&) -> void { throw std::runtime_error("boom"); });
    router_->root().GET("/header", [](Context& ctx) {
      ctx.Write(200, "text/plain", std::string(ctx.request().headers.Get("X-Big").value_or("")));
    });
    router_->root().Any("/length", [](Context& ctx) {
      ctx.Write(200, "text/plain", std::to_string(ctx.request().body.size()));
    });
  }

  std::string recovered() {
    std::lock_guard lock(mu_);
    return recovered_;
  }

  // Shared with the server. Tests that need more routes add them before they start it.
  std::shared_ptr<Router> router_;
  std::mutex mu_;
  std::string recovered_;
};

TEST_F(ServerTest, ServesRequestsOnAKeptAliveConnection) {
  RunningServer running(router_);
  HttpTestClient client(running.port());
  // All three requests go through one client, and the check at the end of each round shows that
  // the server left the connection open.
  for (const char* method : {"GET", "POST", "PUT"}) {
    const auto response = client.Send(method, "/echo", "body");
    ASSERT_TRUE(response) << method;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, std::string(method) + " body");
    EXPECT_TRUE(client.connected());
  }
}

TEST_F(ServerTest, ASlowHandlerDoesNotHoldUpOtherConnections) {
  std::promise<void> let_go;
  // A shared future lets all the blocked handlers wait on one promise, and a single set_value
  // frees them together.
  std::shared_future<void> release = let_go.get_future().share();
  router_->root().GET("/wait", [release](Context& ctx) {
    release.wait();
    ctx.Write(200, "text/plain", "waited");
  });
  RunningServer running(router_);
  // The clients are held by pointer because the vector may move its elements as it grows, while
  // the tasks below keep using the raw addresses.
  std::vector<std::unique_ptr<HttpTestClient>> waiting;
  std::vector<std::future<std::optional<testsupport::ClientResponse>>> answers;
  for (int i = 0; i < 8; ++i) {  // more than the pool's resting threads
    waiting.push_back(std::make_unique<HttpTestClient>(running.port()));
    answers.push_back(std::async(std::launch::async, [client = waiting.back().get()] {
      return client->Send("GET", "/wait");
    }));
  }
  HttpTestClient other(running.port());
  // Has to be answered while the promise is still unset; the waiting handlers are released only
  // after this check.
  const auto response = other.Send("GET", "/echo");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "GET ");
  let_go.set_value();
  for (auto& answer : answers) {
    const auto waited = answer.get();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->body, "waited");
  }
}

TEST_F(ServerTest, HeadAnswersTheLengthWithoutTheBody) {
  RunningServer running(router_);
  HttpTestClient client(running.port());
  const auto head = client.Send("HEAD", "/echo");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The echo handler writes the method, a space and the empty request body, so the length is 5
  // although no body byte is sent.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(std::string("HEAD ").size()));
  EXPECT_EQ(head->body, "");
  // The connection is still in step: the next answer is read whole.
  const auto next = client.Send("GET", "/echo");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET ");
}

TEST_F(ServerTest, RecoveryAnswers500WithAnEmptyBodyAndGoesOn) {
  RunningServer running(router_);
  HttpTestClient client(running.port());
  const auto failed = client.Send("GET", "/throw");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "");
  // The log must carry both the exception's message and its type name, while the client sees
  // neither.
  EXPECT_NE(recovered().find("boom"), std::string::npos);
  EXPECT_NE(recovered().find("std::runtime_error"), std::string::npos);
  // Sent through the same client, to show that an exception costs one request and not the server.
  const auto after = client.Send("GET", "/echo");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(ServerTest, LargeHeadersAndBodiesPassAndHugeHeadersAreRefused) {
  RunningServer running(router_);
  // One field holds at most 64 KiB, so a large header block is many fields.
  auto fields = [](int count) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (int i = 0; i < count; ++i) {
      headers.emplace_back("X-Field-" + std::to_string(i), std::string(60 * 1024, 'h'));
    }
    // Comes last, so reading it back shows that the whole header block was taken in and not just
    // its beginning.
    headers.emplace_back("X-Big", "marker");
    return headers;
  };
  HttpTestClient client(running.port());
  const auto header = client.Send("GET", "/header", "", fields(15));  // about 900 KiB
  ASSERT_TRUE(header);
  EXPECT_EQ(header->status, 200);
  EXPECT_EQ(header->body, "marker");

  // The handler answers with the size it received, 41943040, which shows that no part of the 40
  // MiB was dropped.
  const std::string big_body(40 * 1024 * 1024, 'b');
  const auto body = client.Send("POST", "/length", big_body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body, std::to_string(big_body.size()));

  HttpTestClient other(running.port());
  // Twenty fields of 60 KiB make about 1200 KiB, against 900 KiB for the fifteen that passed.
  const auto refused = other.Send("GET", "/header", "", fields(20));  // past 1 MiB
  if (refused) {
    EXPECT_EQ(refused->status, 431);  // or the connection was cut mid-send
  }
}

TEST_F(ServerTest, HeaderFieldsTooLongToStoreAre431AndEndTheConnection) {
  RunningServer running(router_);
  constexpr std::size_t kMax = 65'533;  // the longest name or value a field can keep
  struct Case {
    std::string name;
    std::size_t value_size;
    int status;
  };
  // The first two rows sit on either side of the limit, 65533 and 65534 bytes. The last one moves
  // the excess into the name, to show that names are measured as well as values.
  const std::vector<Case> cases = {
      {"X-Big", kMax, 200},
      {"X-Big", kMax + 1, 431},
      {"X-Big", 200'000, 431},
      {std::string(kMax + 1, 'n'), 1, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + " / " + std::to_string(c.value_size));
    // Written by hand: the client library cannot build such a field either.
    HttpTestClient client(running.port());
    const std::string answer =
        client.SendRaw("GET /header HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + c.name +
                       ": " + std::string(c.value_size, 'v') + "\r\n\r\n");
    // "HTTP/1.1 " takes nine characters and the status three, so twelve cover exactly the part
    // that is compared.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status))
        << answer.substr(0, 200);
  }
  // A refused field ends the connection even when the client wants to keep it.
  HttpTestClient kept(running.port());
  const std::string refused = kept.SendRaw("GET /header HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                                           std::string(kMax + 1, 'v') + "\r\n\r\n");
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 431");
  EXPECT_NE(refused.find("Connection: close"), std::string::npos);
  // The server goes on.
  HttpTestClient client(running.port());
  const auto after = client.Send("GET", "/echo");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(ServerTest, ATrailingSlashRedirectTooLongForItsHeaderIs414) {
  RunningServer running(router_);
  HttpTestClient client(running.port());
  // The request itself is accepted; it is the redirect that fails, since its Location would have
  // to repeat the 70,000 byte query and no field can hold that.
  const auto too_long = client.Send("GET", "/echo/?x=" + std::string(70'000, 'q'));
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->status, 414);
  EXPECT_FALSE(too_long->HasHeader("Location"));
  const auto fits = client.Send("POST", "/echo/?x=" + std::string(60'000, 'q'));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 307);
  // The path "/echo?x=" adds 8 bytes to the query, and 60,008 is still below the limit of 65,533.
  EXPECT_EQ(fits->Header("Location"), "/echo?x=" + std::string(60'000, 'q'));
}

TEST_F(ServerTest, AnAnswerHeaderTooLongToSendIs500) {
  router_->root().GET("/huge-header", [](Context& ctx) {
    // Too long for a header field, so the 200 written next never reaches the client and a 500 is
    // sent in its place.
    ctx.SetHeader("X-Huge", std::string(70'000, 'h'));
    ctx.Write(200, "text/plain", "unreachable");
  });
  std::mutex mu;
  std::string errors;
  ServerOptions options;
  // Captures the mutex and the string by reference. Both are declared before the running server
  // and so outlive it.
  options.error_log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    errors += std::string(line) + "\n";
  };
  RunningServer running(router_, options);
  HttpTestClient client(running.port());
  const auto response = client.Send("GET", "/huge-header");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 500);
  std::lock_guard lock(mu);
  EXPECT_NE(errors.find("header field too large"), std::string::npos) << errors;
}

TEST_F(ServerTest, AnswersExpectContinueBeforeTheBody) {
  RunningServer running(router_);
  HttpTestClient client(running.port());
  // Sends the three body bytes along with the headers, without waiting for the interim answer. The
  // reply must still hold both answers in order: 100 first, then 200.
  const std::string reply = client.SendRaw(
      "POST /length HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
      "Content-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(reply.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  // The blank line ends the headers and the "3" after it is the size of "abc" as counted by the
  // handler.
  EXPECT_TRUE(reply.ends_with("\r\n\r\n3")) << reply;
}

TEST_F(ServerTest, RefusesHostsThatAreNotLoopback) {
  RunningServer running(router_);
  const std::string port = std::to_string(running.port());
  struct Case {
    std::string host;
    int status;
  };
  // A loopback name passes with the server's own port or with none. The last row is a loopback
  // address too, but its port is not the one being served, and that is enough for 403.
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200},    {"[::1]:" + port, 200},
      {"localhost", 200},         {"evil.example:" + port, 403}, {"127.0.0.1:1", 403},
  };
  for (const Case& c : cases) {
    HttpTestClient client(running.port());
    const auto response = client.Send("GET", "/echo", "", {{"Host", c.host}});
    ASSERT_TRUE(response) << c.host;
    EXPECT_EQ(response->status, c.status) << c.host;
  }
}

TEST_F(ServerTest, MalformedTargetsAre400) {
  RunningServer running(router_);
  HttpTestClient client(running.port());
  // "%zz" has no hexadecimal digits after the percent sign, so the target cannot be decoded and is
  // refused before any route is looked up.
  const std::string reply =
      client.SendRaw("GET /echo%zz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
}

TEST_F(ServerTest, IdleConnectionsEndAfterTheHeaderTimeLimit) {
  ServerOptions options;
  // Short, so that the test does not have to sit through the default limit.
  options.header_timeout = std::chrono::milliseconds(200);
  RunningServer running(router_, options);
  HttpTestClient client(running.port());
  // Half a request line, then silence: the server hangs up instead of waiting for ever.
  const std::string reply = client.SendRaw("GET /ec");
  // Empty, because the connection ends without any answer, not even an error status.
  EXPECT_EQ(reply, "");
}

TEST_F(ServerTest, CloseFromAHandlerEndsServeWithoutErrorAndDropsConnections) {
  // The handler needs the server and the server needs the router, so the handler captures this
  // still empty pointer by reference. It is filled below, before the first request is sent.
  std::shared_ptr<RunningServer> running;
  std::promise<void> entered;
  router_->root().GET("/close", [&running](Context& ctx) {
    running->server().Close();
    ctx.Write(200, "text/plain", "closing");
  });
  std::promise<void> let_go;
  std::shared_future<void> slow_release = let_go.get_future().share();
  router_->root().GET("/slow", [&entered, slow_release](Context& ctx) {
    entered.set_value();
    slow_release.wait();
    ctx.Write(200, "text/plain", "late");
  });
  running = std::make_shared<RunningServer>(router_);

  HttpTestClient idle(running->port());
  ASSERT_TRUE(idle.Send("GET", "/echo"));
  HttpTestClient slow(running->port());
  auto slow_answer = std::async(std::launch::async, [&slow] { return slow.Send("GET", "/slow"); });
  // Makes sure the slow handler is really running before the server is closed; otherwise the close
  // could come first and the busy case would go untested.
  entered.get_future().wait();

  HttpTestClient closer(running->port());
  closer.Send("GET", "/close");  // the answer may or may not make it out

  // Starts out as an error, so the ok() check below can pass only if Serve delivered a result of
  // its own.
  util::Error result = util::NewError("not served");
  ASSERT_TRUE(running->WaitServed(&result));  // although /slow is still running
  EXPECT_TRUE(result.ok()) << result.Message();
  EXPECT_TRUE(running->server().closed());

  // The idle and the busy connection were dropped, and no new one is taken.
  EXPECT_FALSE(idle.Send("GET", "/echo"));
  // Released only after the checks above, which proves that Serve returned while the handler was
  // blocked. Its late answer has no connection left to go to, so the client gets nothing.
  let_go.set_value();
  EXPECT_FALSE(slow_answer.get());
  HttpTestClient late(running->port());
  EXPECT_FALSE(late.Send("GET", "/echo"));
}

TEST(ServerTeardownTest, ALastReferenceDroppedInAHandlerIsTornDownOnAnotherThread) {
  auto router = std::make_shared<Router>();
  // Watches the router without keeping it alive. Once the test's own pointer has been moved into
  // the server, this expires when the server's parts are freed.
  const std::weak_ptr<Router> router_alive = router;
  // Lets the handler destroy the server by resetting the inner pointer while the outer one stays
  // valid for the test.
  auto server = std::make_shared<std::unique_ptr<Server>>();
  std::future<util::Error> served;
  std::promise<void> dropped;
  router->root().GET("/drop", [&](Context& ctx) {
    (*server)->Close();
    // Serve runs on another thread as a member of this object, so it has to have returned before
    // the object is destroyed.
    served.wait();
    // The worker running this handler belongs to the server: it cannot join itself.
    server->reset();
    dropped.set_value();
    ctx.Write(200, "text/plain", "gone");
  });
  *server = std::make_unique<Server>(ServerOptions{}, std::move(router));
  ASSERT_TRUE((*server)->Listen().ok());
  served = std::async(std::launch::async, [&] { return (*server)->Serve(); });
  HttpTestClient client((*server)->port());
  client.Send("GET", "/drop");  // the connection goes with the server
  // Comes before the router check, since the handler still uses the test's local variables up to
  // this point.
  ASSERT_EQ(dropped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The teardown ends once the handler has returned, and frees the router with the rest.
  testsupport::WaitUntil([&] { return router_alive.expired(); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(5));
  EXPECT_TRUE(router_alive.expired());
}

TEST(ServerListenTest, ReportsAnAddressInUse) {
  auto router = std::make_shared<Router>();
  Server first(ServerOptions{}, router);
  ASSERT_TRUE(first.Listen().ok());
  ServerOptions options;
  // Takes the port the first server was given. That server is still in scope, so the second
  // attempt is bound to collide.
  options.address = "127.0.0.1:" + std::to_string(first.port());
  Server second(options, router);
  const util::Error err = second.Listen();
  EXPECT_EQ(err.Message(), "listen tcp " + options.address + ": address already in use");
  // A failed Listen leaves the port at zero instead of the one that was asked for.
  EXPECT_EQ(second.port(), 0);
}

TEST(ServerListenTest, ServeAfterCloseReturnsAtOnce) {
  Server server(ServerOptions{}, std::make_shared<Router>());
  ASSERT_TRUE(server.Listen().ok());
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.bound_address(), "127.0.0.1:" + std::to_string(server.port()));
  server.Close();
  // The earlier Close is remembered: Serve does not block, and being closed does not count as an
  // error.
  EXPECT_TRUE(server.Serve().ok());
}

}  // namespace
}  // namespace http
