/*
 * Runs the RPC service behind a real web server and plays the platform's side with websocket
 * clients, checking the exact JSON text on the wire. Requests go from SendRequest to the connected
 * clients, and an answer finds its way back by id to a ListenerLog, which the test waits on
 * because listeners run on other threads. In the other direction a client's text reaches handlers
 * added with Register, and what they return goes out as a result or an error. A test calls Start
 * before it touches service_ or connects. Ids count from 1 in each new service and only requests
 * with a listener take one, so the expected texts can name them literally.
 */
#include "kuv/rpc/rpc_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "rpc_service_fixture.h"

namespace kuv {
namespace {

using testsupport::PlatformClient;
using testsupport::PlatformClientOptions;

// Cuts both waits to 300 ms so that a test can sit through a time-out. The other options keep
// their defaults, the report interval among them. Steps that must finish before a time-out have to
// fit into those 300 ms.
RPCServiceOptions Short() {
  RPCServiceOptions options;
  options.answer_timeout = 300ms;
  options.startup_queue_time = 300ms;
  return options;
}

// Each case makes one handshake, with or without an Origin and with the usual or a foreign Host,
// and checks three places for a refusal: the client's error, the log and the analytics events.
TEST_F(RPCServiceTest, HandshakeAcceptsNoOriginOrTheSameHostAndRefusesOthers) {
  // The server's own host check is switched off so that the foreign Host gets as far as the
  // service, whose refusal is the one under test.
  Start({}, /*server_checks_hosts=*/false);
  // The port is known only once Start has the server listening, so the cases that contain it are
  // built afterwards.
  const std::string self = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> host;
    bool accepted;
    const char* logged;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, ""},
      {"http://" + self, std::nullopt, true, ""},
      {"http://localhost:" + std::to_string(server_->port()), std::nullopt, false,
       "failed to upgrade 127.0.0.1 to websockets: request origin"},
      {"https://evil.example", std::nullopt, false, "not allowed"},
      {std::nullopt, "evil.example:" + std::to_string(server_->port()), false,
       "failed to upgrade 127.0.0.1 to websockets: request host \"evil.example:"},
  };
  for (const Case& c : cases) {
    auto client = PlatformClient::Connect(server_->port(), PlatformClientOptions{c.origin, c.host});
    EXPECT_EQ(client.ok(), c.accepted) << c.origin.value_or("-") << " " << c.host.value_or("-");
    if (!c.accepted) {
      // The client sees the refusal as a failed connect whose message carries the HTTP status, 403
      // here, unlike the 400 for a request that is no handshake at all.
      EXPECT_NE(client.error().Message().find("403"), std::string::npos)
          << client.error().Message();
      WaitForLog(c.logged);
    }
  }
  int refused = 0;
  for (const auto& event : analytics_->EventsNamed("control.rpc.error")) {
    if (Encode(event.properties.at("error")).find("failed to upgrade") != std::string::npos) {
      ++refused;
    }
  }
  // Three of the five cases are refused: the localhost origin, the https origin and the foreign
  // host. Each must leave one event, and the two accepted ones none.
  EXPECT_EQ(refused, 3);
}

// Beast is used directly because this request must lack the websocket upgrade headers. The route
// answers it with 400, and it never counts as a connection.
TEST_F(RPCServiceTest, PlainRequestOnTheRouteIsRefused) {
  Start();
  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  beast::http::request<beast::http::empty_body> request(beast::http::verb::get, "/v1/extension/rpc",
                                                        11);
  request.set(beast::http::field::host, "127.0.0.1:" + std::to_string(server_->port()));
  beast::http::write(stream, request);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  beast::http::read(stream, buffer, response);
  EXPECT_EQ(response.result_int(), 400);
  WaitForLog("failed to upgrade 127.0.0.1 to websockets: not a websocket handshake");
  EXPECT_EQ(service_->Stats().connections, 0u);
}

// Messages sent while nobody is connected are queued, handed in order to the first connection, and
// not repeated to the second. The second half then answers them out of order to show that the id,
// not the arrival, picks the listener.
TEST_F(RPCServiceTest, RequestsBeforeAnyConnectionGoToTheFirstConnectionOnly) {
  RPCServiceOptions options;
  // Long enough that the pause and both handshakes below fall within it, so it is the first
  // connection that ends the queue and not the clock.
  options.startup_queue_time = 5s;
  Start(options);
  ListenerLog listeners;
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(
        service_->SendRequest("ext", "kuv.tabs.get", {name, 1}, listeners.Listener(name)).ok());
  }
  // Sent without a listener, so it takes no id and its expected text below ends after the params.
  ASSERT_TRUE(service_->SendRequest("ext", "kuv.runtime.onStartup.dispatch", {}).ok());
  // Three requests with listeners and one without make four: a message that expects no answer is
  // queued like the others.
  EXPECT_EQ(service_->Stats().queued_messages, 4u);
  std::this_thread::sleep_for(100ms);

  // Connect returns only after the service has counted the new connection, so the first is surely
  // registered before the second begins its handshake.
  auto first = Connect();
  auto second = Connect();
  const char* want[] = {
      R"({"method":"kuv.tabs.get","params":["ext","a",1],"id":"1"})",
      R"({"method":"kuv.tabs.get","params":["ext","b",1],"id":"2"})",
      R"({"method":"kuv.tabs.get","params":["ext","c",1],"id":"3"})",
      R"({"method":"kuv.runtime.onStartup.dispatch","params":["ext"]})",
  };
  // The queue keeps the order of sending, so a, b and c arrive as ids 1, 2 and 3, followed by the
  // message without an id.
  for (const char* text : want) EXPECT_EQ(first->WaitForMessage(2s), text);
  EXPECT_TRUE(second->ReceivedNothingFor(200ms));
  EXPECT_FALSE(service_->Stats().startup_queue_open);

  // Answers settle the listener of their own id, in whatever order they come.
  first->AnswerResult("3", R"({"tab":3})");
  // Id 1 belongs to "a". Code, message and data must reach its listener unchanged, with the result
  // left empty.
  first->AnswerError("1", 7, "no such tab", R"({"tabId":1})");
  first->AnswerResult("2", "null");
  ASSERT_TRUE(listeners.WaitFor(3));
  std::map<std::string, ListenerLog::Settled> by_name;
  // Settlements come in the order of the answers, so they are looked up by listener name instead
  // of by position.
  for (auto& [name, settled] : listeners.settled()) by_name[name] = settled;
  EXPECT_EQ(Encode(*by_name["c"].result), R"({"tab":3})");
  EXPECT_FALSE(by_name["c"].error.has_value());
  ASSERT_TRUE(by_name["a"].error.has_value());
  EXPECT_FALSE(by_name["a"].result.has_value());
  EXPECT_EQ(by_name["a"].error->code, 7);
  EXPECT_EQ(by_name["a"].error->message, "no such tab");
  EXPECT_EQ(Encode(*by_name["a"].error->data), R"({"tabId":1})");
  // A JSON null is a result in its own right: the optional holds a value, and that value is null.
  // An absent result would leave the optional empty.
  ASSERT_TRUE(by_name["b"].result.has_value());
  EXPECT_TRUE(by_name["b"].result->is_null());
  EXPECT_EQ(service_->Stats().waiting_requests, 0u);
}

// With the queue closed and no connection, SendRequest still reports success, but the message is
// not kept for later. Its listener hears of it only through the time-out.
TEST_F(RPCServiceTest, AfterTheStartupQueueClosesUnsentRequestsTimeOut) {
  Start(Short());
  // Nobody connects, so the queue closes by its own time limit of 300 ms.
  EXPECT_TRUE(WaitUntil([&] { return !service_->Stats().startup_queue_open; }));
  ListenerLog listeners;
  ASSERT_TRUE(service_->SendRequest("ext", "kuv.tabs.get", {}, listeners.Listener("late")).ok());
  // Connecting while the request is still waiting shows that a late connection is not given the
  // message.
  auto client = Connect();
  EXPECT_TRUE(client->ReceivedNothingFor(100ms));
  ASSERT_TRUE(listeners.WaitFor(1));
  const auto settled = listeners.settled().front().second;
  EXPECT_FALSE(settled.result.has_value());
  ASSERT_TRUE(settled.error.has_value());
  // A time-out reaches the listener as an error with code 1, the text "Timed out" and no data.
  // Failures of a handler use code 2 instead.
  EXPECT_EQ(settled.error->code, 1);
  EXPECT_EQ(settled.error->message, "Timed out");
  EXPECT_FALSE(settled.error->data.has_value());
}

// Once a request has timed out its listener is gone, so an answer to it is logged and dropped. The
// connection stays usable and the next request takes id 2, not the freed 1.
TEST_F(RPCServiceTest, TimeOutThenLateAnswerAndTheNextRequestStillWorks) {
  Start(Short());
  auto client = Connect();
  ListenerLog listeners;
  ASSERT_TRUE(
      service_->SendRequest("ext", "kuv.windows.create", {}, listeners.Listener("slow")).ok());
  ASSERT_TRUE(client->WaitForMessage(2s).has_value());
  // The client has read the request but keeps silent, so this settlement can only be the time-out.
  ASSERT_TRUE(listeners.WaitFor(1));
  EXPECT_EQ(listeners.settled()[0].second.error->message, "Timed out");

  client->AnswerResult("1", "true");
  WaitForLog("failed to process rpc result 1 from 127.0.0.1: no listener");

  ASSERT_TRUE(service_->SendRequest("ext", "kuv.windows.get", {}, listeners.Listener("next")).ok());
  EXPECT_EQ(client->WaitForMessage(2s),
            R"({"method":"kuv.windows.get","params":["ext"],"id":"2"})");
  client->AnswerResult("2", "42");
  ASSERT_TRUE(listeners.WaitFor(2));
  EXPECT_EQ(Encode(*listeners.settled()[1].second.result), "42");
  // The late answer settled nothing twice.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(listeners.settled().size(), 2u);
}

// Sends 300 requests whose answers arrive close to their time-out and checks that each listener is
// called exactly once, whichever side wins.
TEST_F(RPCServiceTest, AnswerRacingTheTimeOutSettlesOnce) {
  RPCServiceOptions options = Short();
  // Short enough that the pauses between the requests below reach past it.
  options.answer_timeout = 20ms;
  Start(options);
  auto client = Connect();
  // From here on the client answers by itself, so the test thread only sends.
  client->SetEcho(testsupport::PlatformEcho::kAnswer);
  ListenerLog listeners;
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(service_->SendRequest("ext", "m", {i}, listeners.Listener(std::to_string(i))).ok());
    // Every 16th request is followed by a pause of 0 to 22 ms, which varies the timing around the
    // 20 ms limit: i = 32 sleeps 9 ms, i = 160 sleeps 22 ms.
    if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(i % 23));
  }
  ASSERT_TRUE(listeners.WaitFor(kRequests));
  // All listeners have been called by now. The extra wait gives a wrong second call time to show
  // up in the list.
  std::this_thread::sleep_for(100ms);
  std::set<std::string> names;
  for (const auto& [name, settled] : listeners.settled()) {
    EXPECT_TRUE(names.insert(name).second) << name << " settled twice";
    // Comparing the two flags for inequality demands exactly one of them: a settlement with both a
    // result and an error fails, and so does one with neither.
    EXPECT_NE(settled.result.has_value(), settled.error.has_value());
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(service_->Stats().waiting_requests, 0u);
}

// The one test that sits out the default time-out, so it takes at least ten seconds.
TEST_F(RPCServiceTest, RealTimeOutIsTenSeconds) {
  Start();
  auto client = Connect();
  ListenerLog listeners;
  // Taken before the request is sent, so the span measured below cannot come out shorter than the
  // service's own wait.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(service_->SendRequest("ext", "kuv.tabs.query", {}, listeners.Listener("q")).ok());
  // Nothing may arrive in the first 9.5 s. The next wait allows 3 s more, so the time-out has to
  // fall between about 9.5 and 12.5 s, and the check after it raises the lower bound to 10 s.
  EXPECT_FALSE(listeners.WaitFor(1, 9500ms));
  ASSERT_TRUE(listeners.WaitFor(1, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 10s);
  EXPECT_EQ(listeners.settled()[0].second.error->code, 1);
}

// Every message goes to all connections under the same id, so both clients may answer one request.
// The first answer to arrive settles it and the other finds no listener.
TEST_F(RPCServiceTest, TwoConnectionsReceiveEverythingAndTheFirstAnswerWins) {
  Start(Short());
  auto first = Connect();
  auto second = Connect();
  ListenerLog listeners;
  ASSERT_TRUE(service_->SendRequest("ext", "kuv.tabs.get", {5}, listeners.Listener("get")).ok());
  ASSERT_TRUE(service_->SendRequest("ext", "console.log", {"hi"}).ok());
  // Reading both messages on both clients first makes sure that each has the request before either
  // one answers.
  for (auto* client : {first.get(), second.get()}) {
    EXPECT_EQ(client->WaitForMessage(2s),
              R"({"method":"kuv.tabs.get","params":["ext",5],"id":"1"})");
    EXPECT_EQ(client->WaitForMessage(2s), R"({"method":"console.log","params":["ext","hi"]})");
  }
  second->AnswerResult("1", R"("from second")");
  ASSERT_TRUE(listeners.WaitFor(1));
  first->AnswerResult("1", R"("from first")");
  // The log line shows that the losing answer has been handled, so the count of one below is not
  // merely early.
  WaitForLog("failed to process rpc result 1 from 127.0.0.1: no listener");
  EXPECT_EQ(Encode(*listeners.settled()[0].second.result), R"("from second")");
  EXPECT_EQ(listeners.settled().size(), 1u);

  // Answers to platform requests go to every connection too.
  service_->Register(
      "kuv.runtime.getManifest", "ext",
      [](const std::vector<util::JsonValue>&) -> util::Result<std::optional<util::JsonValue>> {
        return std::optional<util::JsonValue>(util::JsonValue("manifest"));
      });
  // Only the first client asks, yet both receive the answer with the asker's id "p1".
  first->SendText(R"({"method":"kuv.runtime.getManifest","params":["ext"],"id":"p1"})");
  EXPECT_EQ(first->WaitForMessage(2s), R"({"result":"manifest","id":"p1"})");
  EXPECT_EQ(second->WaitForMessage(2s), R"({"result":"manifest","id":"p1"})");

  // A connection that drops is removed and its session ended; the other goes on.
  first->Close();
  ASSERT_TRUE(WaitUntil([&] { return service_->Stats().connections == 1; }));
  WaitForLog("failed to read websocket message from 127.0.0.1:");
  ASSERT_TRUE(service_->SendRequest("ext", "console.log", {"still"}).ok());
  EXPECT_EQ(second->WaitForMessage(2s), R"({"method":"console.log","params":["ext","still"]})");
  // Two sessions were opened, one for each connection, and only that of the closed connection may
  // have ended.
  int ended = 0;
  for (const auto& call : analytics_->SessionsNamed("control.rpc.session")) {
    if (call.operation == "End") ++ended;
    if (call.operation == "NewSession") {
      // Encode gives JSON text, so the expected address carries its quotation marks.
      EXPECT_EQ(Encode(call.properties.at("ip")), R"("127.0.0.1")");
    }
  }
  EXPECT_EQ(ended, 1);
}

// Makes a handler that counts its call and returns a fixed value; nullopt means that it has
// nothing to answer. The counter is borrowed, so it must live as long as the handler may be
// called.
RPCListenerRequest Returning(std::optional<util::JsonValue> value, std::atomic<int>* calls) {
  return [value, calls](
             const std::vector<util::JsonValue>&) -> util::Result<std::optional<util::JsonValue>> {
    ++*calls;
    return value;
  };
}

// Makes a handler that fails with `text` on every call. The error carries no code of its own,
// which the service answers as code 2 with empty data.
RPCListenerRequest Failing(const std::string& text) {
  return
      [text](const std::vector<util::JsonValue>&) -> util::Result<std::optional<util::JsonValue>> {
        return util::NewError(text);
      };
}

// An empty string as receiver calls all handlers of the method. Several results come back as an
// array, a single one as itself, and none means no answer at all, even though the request has an
// id.
TEST_F(RPCServiceTest, EmptyReceiverReachesEveryRegisteredExtension) {
  Start(Short());
  auto client = Connect();
  std::atomic<int> calls{0};
  // Both "a" and "b" return 1, so the expected [1,1] does not depend on which of them is called
  // first.
  service_->Register("two.dispatch", "a", Returning(util::JsonValue(1), &calls));
  service_->Register("two.dispatch", "b", Returning(util::JsonValue(1), &calls));
  // A handler without a value adds nothing to the array: three handlers run, but the answer is
  // [1,1] and not [1,1,null].
  service_->Register("two.dispatch", "c", Returning(std::nullopt, &calls));
  service_->Register("one.dispatch", "a", Returning(util::JsonValue("only"), &calls));
  service_->Register("one.dispatch", "b", Returning(std::nullopt, &calls));
  service_->Register("none.dispatch", "a", Returning(std::nullopt, &calls));

  client->SendText(R"({"method":"two.dispatch","params":["",{"x":1}],"id":"r1"})");
  EXPECT_EQ(client->WaitForMessage(2s), R"({"result":[1,1],"id":"r1"})");
  client->SendText(R"({"method":"one.dispatch","params":[""],"id":"r2"})");
  EXPECT_EQ(client->WaitForMessage(2s), R"({"result":"only","id":"r2"})");
  client->SendText(R"({"method":"none.dispatch","params":[""],"id":"r3"})");
  client->SendText(R"({"method":"nobody.dispatch","params":[""],"id":"r4"})");
  EXPECT_TRUE(client->ReceivedNothingFor(200ms));
  // Three calls for two.dispatch, two for one.dispatch and one for none.dispatch make six.
  // Handlers that returned nothing were still called.
  EXPECT_EQ(calls.load(), 6);
}

// The receiver is taken off and the other params reach the handler with their numbers spelled as
// they were sent.
TEST_F(RPCServiceTest, HandlersGetTheParamsAfterTheReceiverAsTheyCame) {
  Start(Short());
  auto client = Connect();
  std::vector<std::string> got;
  std::mutex mu;
  service_->Register("kuv.tabs.onUpdated.dispatch", "ext",
                     [&](const std::vector<util::JsonValue>& params)
                         -> util::Result<std::optional<util::JsonValue>> {
                       // The handler runs on one of the service's threads while the test polls
                       // `got`, so both sides take the lock.
                       std::lock_guard lock(mu);
                       for (const auto& item : params) got.push_back(Encode(item));
                       return std::optional<util::JsonValue>();
                     });
  client->SendText(
      R"({"method":"kuv.tabs.onUpdated.dispatch","params":["ext", 12345678901234567890, {"a" : [1e2]}, null]})");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return got.size() == 3;
  }));
  // 12345678901234567890 is too large for a signed 64-bit integer and would lose digits as a
  // double, and 1e2 would become 100 if it were parsed and written again. Only the spaces around
  // the colon are gone.
  EXPECT_EQ(got, (std::vector<std::string>{"12345678901234567890", R"({"a":[1e2]})", "null"}));
}

// A returned error and a thrown exception both become an error answer, and neither costs the
// connection: all five requests use the same one.
TEST_F(RPCServiceTest, FailingHandlersAnswerWithAnError) {
  Start(Short());
  auto client = Connect();
  std::atomic<int> calls{0};
  service_->Register("fail.one", "a", Failing("boom"));
  service_->Register("fail.all", "a", Failing("first"));
  // This handler succeeds beside one that fails. Its call is counted so that the end of the test
  // can tell a dropped result from a handler that was never run.
  service_->Register("fail.all", "b", Returning(util::JsonValue(1), &calls));
  service_->Register(
      "fail.coded", "a",
      [](const std::vector<util::JsonValue>&) -> util::Result<std::optional<util::JsonValue>> {
        // Wrapping puts "outer: " before the message but must not hide the code and data within:
        // the answer still has 403 and {"why":"x"}, not the plain code 2.
        return util::Wrap(NewRPCErr("denied", 403, util::JsonValue::Raw(R"({"why":"x"})")),
                          "outer");
      });
  service_->Register(
      "throws", "a",
      [](const std::vector<util::JsonValue>&) -> util::Result<std::optional<util::JsonValue>> {
        throw std::runtime_error("thrown");
      });

  client->SendText(R"({"method":"fail.one","params":["a"],"id":"1"})");
  EXPECT_EQ(client->WaitForMessage(2s),
            R"({"error":{"code":2,"message":"boom","data":{}},"id":"1"})");
  // A failure wins over results, which are dropped.
  client->SendText(R"({"method":"fail.all","params":[""],"id":"2"})");
  EXPECT_EQ(client->WaitForMessage(2s),
            R"({"error":{"code":2,"message":"first","data":{}},"id":"2"})");
  client->SendText(R"({"method":"fail.coded","params":["a"],"id":"3"})");
  EXPECT_EQ(client->WaitForMessage(2s),
            R"({"error":{"code":403,"message":"outer: denied","data":{"why":"x"}},"id":"3"})");
  client->SendText(R"({"method":"throws","params":["a"],"id":"4"})");
  EXPECT_EQ(client->WaitForMessage(2s),
            R"({"error":{"code":2,"message":"thrown","data":{}},"id":"4"})");
  // "b" of fail.all did run, although only the failure of "a" was answered.
  EXPECT_EQ(calls.load(), 1);

  // Several failures are joined in one answer.
  service_->Register("fail.both", "a", Failing("x"));
  service_->Register("fail.both", "b", Failing("y"));
  client->SendText(R"({"method":"fail.both","params":[""],"id":"5"})");
  std::optional<util::JsonValue> joined = client->WaitForJSON(2s);
  ASSERT_TRUE(joined.has_value());
  const std::string message = joined->Find("error")->Find("message")->AsString();
  // The order in which the two handlers are called is not fixed, so either order of the joined
  // messages is accepted.
  EXPECT_TRUE(message == "[x, y]" || message == "[y, x]") << message;
}

// Both registrations share method and receiver, and only the token tells them apart. An owner that
// gives up its old token must not take away the handler registered after it.
TEST_F(RPCServiceTest, UnregisterRemovesOnlyTheCallersOwnHandler) {
  Start(Short());
  auto client = Connect();
  std::atomic<int> first_calls{0};
  std::atomic<int> second_calls{0};
  const RPCHandlerToken first = service_->Register("kuv.tabs.onCreated.dispatch", "ext",
                                                   Returning(util::JsonValue(1), &first_calls));
  const RPCHandlerToken second = service_->Register("kuv.tabs.onCreated.dispatch", "ext",
                                                    Returning(util::JsonValue(2), &second_calls));
  // After this the remaining handler has to be the second one, which the answer 2 confirms.
  service_->Unregister("kuv.tabs.onCreated.dispatch", "ext", first);
  EXPECT_EQ(service_->Stats().registered_handlers, 1u);
  client->SendText(R"({"method":"kuv.tabs.onCreated.dispatch","params":["ext"],"id":"1"})");
  EXPECT_EQ(client->WaitForMessage(2s), R"({"result":2,"id":"1"})");

  service_->Unregister("kuv.tabs.onCreated.dispatch", "ext", second);
  EXPECT_EQ(service_->Stats().registered_handlers, 0u);
  client->SendText(R"({"method":"kuv.tabs.onCreated.dispatch","params":["ext"],"id":"2"})");
  WaitForLog(
      "failed to process rpc request kuv.tabs.onCreated.dispatch from 127.0.0.1: "
      "no listener for receiver [ext]");
  EXPECT_TRUE(client->ReceivedNothingFor(100ms));
  // The first handler was unregistered before any request came, and the second was gone before
  // request "2".
  EXPECT_EQ(first_calls.load(), 0);
  EXPECT_EQ(second_calls.load(), 1);
}

// The handler sends a request and registers another handler from inside its own call. A service
// that held a non-recursive lock while running handlers would hang here.
TEST_F(RPCServiceTest, HandlersMayCallTheServiceThemselves) {
  Start(Short());
  auto client = Connect();
  ListenerLog listeners;
  service_->Register(
      "ask.back", "ext",
      [&](const std::vector<util::JsonValue>&) -> util::Result<std::optional<util::JsonValue>> {
        util::Error err =
            service_->SendRequest("ext", "kuv.tabs.get", {}, listeners.Listener("inner"));
        service_->Register("later", "ext", Failing("x"));
        // The error is true when it holds a failure, so a request that could not be sent would
        // turn up as an error answer instead of "asked".
        if (err) return err;
        return std::optional<util::JsonValue>(util::JsonValue("asked"));
      });
  client->SendText(R"({"method":"ask.back","params":["ext"],"id":"q"})");
  // The inner request is written during the handler's call, so it reaches the client before the
  // answer to "ask.back", which exists only once the handler returns.
  EXPECT_EQ(client->WaitForMessage(2s), R"({"method":"kuv.tabs.get","params":["ext"],"id":"1"})");
  EXPECT_EQ(client->WaitForMessage(2s), R"({"result":"asked","id":"q"})");
  client->AnswerResult("1", "{}");
  ASSERT_TRUE(listeners.WaitFor(1));
  // "ask.back" itself and "later", which it registered while running.
  EXPECT_EQ(service_->Stats().registered_handlers, 2u);
}

// Answers are handed on from the reading thread only while nothing of their connection
// waits: one that arrives behind a request still being handled keeps its place.
TEST_F(RPCServiceTest, AnAnswerWaitsForTheRequestBeforeItOnItsConnection) {
  Start(Short());
  auto client = Connect();
  ListenerLog listeners;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> handler_returned{false};
  service_->Register(
      "slow", "ext",
      [&](const std::vector<util::JsonValue>&) -> util::Result<std::optional<util::JsonValue>> {
        released.wait();
        handler_returned = true;
        return std::optional<util::JsonValue>();
      });
  ASSERT_TRUE(service_->SendRequest("ext", "kuv.tabs.get", {}, listeners.Listener("get")).ok());
  ASSERT_TRUE(client->WaitForMessage(2s).has_value());
  // Sent without an id, so its handler sends nothing back. Its only task is to keep the
  // connection's inbox busy ahead of the answer.
  client->SendText(R"({"method":"slow","params":["ext"]})");
  client->AnswerResult("1", "7");
  // The wait is kept below the 300 ms answer time-out; a longer one would let the time-out settle
  // the request and hide what is tested.
  EXPECT_FALSE(listeners.WaitFor(1, 200ms));
  release.set_value();
  ASSERT_TRUE(listeners.WaitFor(1));
  // The flag is set before the handler returns, so finding it true at the first settlement shows
  // that the answer did not overtake the request.
  EXPECT_TRUE(handler_returned.load());
  EXPECT_EQ(Encode(*listeners.settled()[0].second.result), "7");
}

// A listener may run on the connection's reading thread: one that throws costs neither
// the connection nor the answers after it.
TEST_F(RPCServiceTest, AThrowingListenerLeavesTheConnectionWorking) {
  Start(Short());
  auto client = Connect();
  ListenerLog listeners;
  ASSERT_TRUE(service_
                  ->SendRequest("ext", "kuv.tabs.get", {},
                                [](std::optional<util::JsonValue>, std::optional<RPCError>) {
                                  throw std::runtime_error("listener broke");
                                })
                  .ok());
  ASSERT_TRUE(client->WaitForMessage(2s).has_value());
  client->AnswerResult("1", "1");
  // The exception ends up in the log with its text and is not passed on to the thread's own loop.
  WaitForLog("failed to process rpc result 1 from 127.0.0.1: listener failed: listener broke");
  // A second request, answered on the same connection, shows that its reading thread survived the
  // exception.
  ASSERT_TRUE(service_->SendRequest("ext", "kuv.tabs.get", {}, listeners.Listener("next")).ok());
  ASSERT_TRUE(client->WaitForMessage(2s).has_value());
  client->AnswerResult("2", "2");
  ASSERT_TRUE(listeners.WaitFor(1));
  EXPECT_EQ(service_->Stats().connections, 1u);
}

TEST_F(RPCServiceTest, CountersAreReportedOnTheConnectionsSession) {
  RPCServiceOptions options = Short();
  options.report_interval = -1ms;  // every message reports
  Start(options);
  auto client = Connect();
  ASSERT_TRUE(service_->SendRequest("ext", "console.log", {"x"}).ok());
  ASSERT_TRUE(client->WaitForMessage(2s).has_value());
  // An id with neither method nor result makes the message invalid, but it still counts as
  // received: the bytes are counted whatever the message means.
  const std::string invalid = R"({"id":"1"})";
  client->SendText(invalid);
  WaitForLog("received invalid rpc message from 127.0.0.1");
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& call : analytics_->SessionsNamed("control.rpc.session")) {
      // Every message may bring a report, so the search picks the one made after the first
      // received message and passes over those with another receive count.
      if (call.operation == "SetProperties" && Encode(call.properties.at("recv.count")) == "1") {
        EXPECT_EQ(Encode(call.properties.at("recv.bytes")), std::to_string(invalid.size()));
        EXPECT_EQ(Encode(call.properties.at("send.count")), "1");
        // Bytes are those of the message text without websocket framing: 45 for this request, and
        // 10 for the invalid message above.
        EXPECT_EQ(
            Encode(call.properties.at("send.bytes")),
            std::to_string(std::string(R"({"method":"console.log","params":["ext","x"]})").size()));
        return true;
      }
    }
    return false;
  }));
}

TEST_F(RPCServiceTest, QuietConnectionReportsNothing) {
  Start(Short());  // 30 s between reports
  auto client = Connect();
  ASSERT_TRUE(service_->SendRequest("ext", "console.log", {"x"}).ok());
  ASSERT_TRUE(client->WaitForMessage(2s).has_value());
  // One message went out, but the interval has not passed, so the session may have been opened
  // without any counters being set on it.
  for (const auto& call : analytics_->SessionsNamed("control.rpc.session")) {
    EXPECT_NE(call.operation, "SetProperties");
  }
}

}  // namespace
}  // namespace kuv

namespace kuv {
namespace {

// What a listener saw of its hook, and where its settle ran.
struct SettleSeen {
  // What the hook returned: true when it accepted the settle and will run it itself.
  bool hook_took = false;
  // Set only when the hook declined and the function passed to it can still be called; a hook that
  // declines must not have moved it away.
  bool left_untouched = false;
  // The argument the settle was called with, as opposed to the thread it is found to run on.
  bool on_reading_thread = false;
  // True when the settle ran on the listener's thread and after the listener had finished its
  // work, not from within the hook.
  bool settle_on_listener_thread = false;
  // Set last by the settle, so a waiting test that sees it finds the settle's other fields filled
  // in.
  bool done = false;
};

// The hook given with an answer lends the thread that read it: the settle runs there,
// after the listener has returned. Where no I/O thread read the answer (a time-out) it
// answers false and leaves the settle to the listener.
TEST_F(RPCServiceTest, AnAnswersSettleHookLendsOnlyTheThreadThatReadIt) {
  // The second request is left unanswered and needs the short time-out to settle soon.
  Start(Short());
  auto client = Connect();
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, SettleSeen> seen;
  // Builds a listener that offers its settle to the hook and records under `name` what became of
  // it.
  auto listener = [&](const std::string& name) {
    return RPCListenerResultHere([&, name](std::optional<util::JsonValue>, std::optional<RPCError>,
                                           const RPCSettleHere& here) {
      const std::thread::id listener_thread = std::this_thread::get_id();
      // Shared because the settle may run when the listener's own variables no longer exist.
      auto returned = std::make_shared<std::atomic<bool>>(false);
      // Name, thread id and flag are copied in for the same reason. The lock, the condition and
      // the map belong to the test, which waits for both settles before it ends.
      std::function<void(bool)> settle = [&, name, listener_thread,
                                          returned](bool on_reading_thread) {
        std::lock_guard lock(mu);
        SettleSeen& entry = seen[name];
        entry.on_reading_thread = on_reading_thread;
        entry.settle_on_listener_thread =
            std::this_thread::get_id() == listener_thread && returned->load();
        entry.done = true;
        changed.notify_all();
      };
      // std::move only offers the function. Whether it is really taken is up to the hook, and the
      // return value tells.
      const bool took = here(std::move(settle));
      {
        // This lock ends with the block. The settle called below takes the same mutex, which is
        // not recursive, so holding on to it would deadlock.
        std::lock_guard lock(mu);
        seen[name].hook_took = took;
        seen[name].left_untouched = !took && static_cast<bool>(settle);
      }
      // Marks the end of the listener's work, so a settle run earlier, from inside the hook, would
      // find the flag still false.
      returned->store(true);
      // When the hook declines nobody else will run the settle, so the listener has to; otherwise
      // the request would stay unsettled.
      if (!took) settle(false);
    });
  };
  ASSERT_TRUE(service_->SendRequestWithHook("ext", "kuv.tabs.get", {}, listener("answered")).ok());
  ASSERT_TRUE(client->WaitForMessage(2s).has_value());
  client->AnswerResult("1", "1");
  // Sent with the same kind of listener but never answered, so its hook is called for the
  // time-out, where no reading thread can be lent.
  ASSERT_TRUE(service_->SendRequestWithHook("ext", "kuv.tabs.get", {}, listener("timed out")).ok());
  ASSERT_TRUE(client->WaitForMessage(2s).has_value());

  std::unique_lock lock(mu);
  // Looking up a name that is not there yet creates an entry with done false, so the check is
  // valid before either listener has run. The lock is held again for the checks that follow.
  ASSERT_TRUE(
      changed.wait_for(lock, 5s, [&] { return seen["answered"].done && seen["timed out"].done; }));
  EXPECT_TRUE(seen["answered"].hook_took);
  EXPECT_TRUE(seen["answered"].on_reading_thread);
  EXPECT_TRUE(seen["answered"].settle_on_listener_thread);
  EXPECT_FALSE(seen["timed out"].hook_took);
  EXPECT_TRUE(seen["timed out"].left_untouched);
  EXPECT_FALSE(seen["timed out"].on_reading_thread);
}

}  // namespace
}  // namespace kuv
