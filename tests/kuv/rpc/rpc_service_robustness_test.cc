// Malformed input, failing connections, closing and teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>

#include "kuv/rpc/rpc_service.h"
#include "rpc_service_fixture.h"
#include "support/test_scale.h"
#include "support/text_count.h"
#include "support/thread_count.h"

namespace kuv {
namespace {

using testsupport::PlatformClient;
using testsupport::ThreadCount;

RPCServiceOptions Short() {
  RPCServiceOptions options;
  options.answer_timeout = 300ms;
  options.startup_queue_time = 300ms;
  return options;
}

util::Result<std::optional<util::JsonValue>> Echo(const std::vector<util::JsonValue>& params) {
  return std::optional<util::JsonValue>(util::JsonValue(params));
}

TEST_F(RPCServiceTest, MalformedMessagesAreLoggedAndTheConnectionStays) {
  Start(Short());
  auto client = Connect();
  service_->Register("m", "ext", Echo);
  struct Case {
    std::string text;
    bool binary;
    const char* logged;
  };
  const Case cases[] = {
      {"{not json", false, "ERROR failed to unmarshal rpc message from 127.0.0.1: "},
      {R"({"result":1,"id":5})", false, "ERROR failed to unmarshal rpc message from 127.0.0.1: "},
      {"null", false, "ERROR received invalid rpc message from 127.0.0.1"},
      {R"({"method":"m","id":"1"})", false, "ERROR received invalid rpc message from 127.0.0.1"},
      {"\x01\x02", true, "WARN  received websocket message 2 from 127.0.0.1"},
      {R"({"method":"m","params":{},"id":"1"})", false,
       "failed to process rpc request m from 127.0.0.1: params is not an array"},
      {R"({"method":"m","params":[],"id":"1"})", false,
       "failed to process rpc request m from 127.0.0.1: params array is empty"},
      {R"({"method":"m","params":null,"id":"1"})", false,
       "failed to process rpc request m from 127.0.0.1: params array is empty"},
      {R"({"method":"m","params":[1],"id":"1"})", false,
       "failed to process rpc request m from 127.0.0.1: params receiver is not a string"},
      {R"({"method":"m","params":["other"],"id":"1"})", false,
       "failed to process rpc request m from 127.0.0.1: no listener for receiver [other]"},
      {R"({"result":1,"id":"404"})", false,
       "failed to process rpc result 404 from 127.0.0.1: no listener"},
  };
  for (const Case& c : cases) {
    if (c.binary) {
      client->SendBinary(c.text);
    } else {
      client->SendText(c.text);
    }
    WaitForLog(c.logged);
  }
  EXPECT_TRUE(client->ReceivedNothingFor(100ms));
  EXPECT_EQ(analytics_->EventsNamed("control.rpc.error").size(), std::size(cases));
  client->SendText(R"({"method":"m","params":["ext",1],"id":"ok"})");
  EXPECT_EQ(client->WaitForMessage(2s), R"({"result":[1],"id":"ok"})");
  EXPECT_EQ(service_->Stats().connections, 1u);
}

// A peer's receiver, method and id are quoted in the log only so far: a megabyte of
// receiver must not make a megabyte of log line (nor of analytics event).
TEST_F(RPCServiceTest, LongValuesFromThePeerAreCutInTheLog) {
  Start(Short());
  auto client = Connect();
  const std::string receiver(1 << 20, 'r');
  const std::string method(5000, 'm');
  client->SendText(R"({"method":")" + method + R"(","params":[")" + receiver + R"("],"id":"1"})");
  const std::string logged = "failed to process rpc request " + std::string(1024, 'm') +
                             "... (3976 bytes more) from 127.0.0.1: no listener for receiver [" +
                             std::string(1024, 'r') + "... (1047552 bytes more)]";
  WaitForLog("ERROR " + logged + "\n");
  EXPECT_LT(Log().size(), size_t{8 * 1024});
  // The event follows the log line.
  ASSERT_TRUE(WaitUntil([&] { return !analytics_->EventsNamed("control.rpc.error").empty(); }));
  const auto events = analytics_->EventsNamed("control.rpc.error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].properties.at("error").AsString(), logged);
}

// A handler of "hold" that waits until the test lets it go.
class HeldHandler {
 public:
  explicit HeldHandler(RPCService& service) {
    service.Register("hold", "ext",
                     [released = released_](const std::vector<util::JsonValue>&)
                         -> util::Result<std::optional<util::JsonValue>> {
                       released.wait();
                       return std::optional<util::JsonValue>();
                     });
  }
  ~HeldHandler() { Release(); }
  void Release() {
    if (!released_set_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_set_{false};
};

// The platform closes a connection whose handler never returns: the connection leaves
// the table at once, so the messages sent afterwards reach the others and no one tries
// the closed one again.
TEST_F(RPCServiceTest, AClosedConnectionLeavesAtOnceWhateverItsInboxHolds) {
  Start(Short());
  auto healthy = Connect();
  auto wedged = Connect();
  HeldHandler held(*service_);
  wedged->SendText(R"({"method":"hold","params":["ext"]})");
  wedged->SendText(R"({"method":"hold","params":["ext"]})");
  ASSERT_TRUE(WaitUntil([&] { return service_->Stats().inbox_messages == 2; }));
  wedged->Close();
  ASSERT_TRUE(wedged->WaitClosed(2s));
  EXPECT_TRUE(WaitUntil([&] { return service_->Stats().connections == 1; }, 2s));
  WaitForLog("failed to read websocket message from 127.0.0.1");

  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(service_->SendRequest("ext", "console.log", {i}));
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(healthy->WaitForMessage(2s)) << i;
  EXPECT_EQ(Log().find("failed to write message"), std::string::npos) << Log();
  held.Release();
}

// A service with one worker, which a "hold" request holds: the end of a connection
// closed meanwhile cannot run, so its closed socket stays in the table until a write
// finds it closed.
class RPCHeldWorkerTest : public RPCServiceTest {
 protected:
  void StartWithTheWorkerHeld() {
    RPCServiceOptions options = Short();
    options.min_workers = 1;
    options.max_workers = 1;
    Start(options);
    held_ = std::make_unique<HeldHandler>(*service_);
  }
  // Holds the worker with a request of `client`, then closes it.
  void HoldAndClose(PlatformClient& client) {
    client.SendText(R"({"method":"hold","params":["ext"]})");
    ASSERT_TRUE(WaitUntil([&] { return service_->Stats().inbox_messages == 1; }));
    client.Close();
    ASSERT_TRUE(client.WaitClosed(2s));
  }

  std::unique_ptr<HeldHandler> held_;
};

// The first write that finds the closed connection removes it; a request written to
// the other connection keeps its listener.
TEST_F(RPCHeldWorkerTest, AWriteThatFindsItsConnectionClosedRemovesIt) {
  StartWithTheWorkerHeld();
  auto healthy = Connect();
  auto closing = Connect();
  HoldAndClose(*closing);
  EXPECT_EQ(service_->Stats().connections, 2u);

  // The server sees the end of the socket a moment after the client does; until then
  // requests still reach it.
  ListenerLog listeners;
  ASSERT_TRUE(WaitUntil([&] {
    EXPECT_FALSE(service_->SendRequest("ext", "kuv.tabs.get", {}, listeners.Listener("get")));
    return Log().find("reached only some connections") != std::string::npos;
  }));
  EXPECT_EQ(service_->Stats().connections, 1u);
  EXPECT_NE(Log().find(": failed to write message: connection is closed"), std::string::npos)
      << Log();
  const uint64_t failed_on_one = service_->Stats().last_id;
  EXPECT_FALSE(service_->SendRequest("ext", "console.log", {"probe"}));
  EXPECT_EQ(testsupport::CountOf(Log(), "failed to write message"), 1u) << Log();

  const std::string id = std::to_string(failed_on_one);
  const std::string request = R"({"method":"kuv.tabs.get","params":["ext"],"id":")" + id + "\"}";
  std::optional<std::string> received;
  do {
    received = healthy->WaitForMessage(2s);
  } while (received && *received != request);
  ASSERT_EQ(received, request);
  healthy->AnswerResult(id, "3");
  held_->Release();
  ASSERT_TRUE(listeners.WaitFor(failed_on_one));
  bool answered = false;
  for (const auto& [name, settled] : listeners.settled()) {
    answered |= settled.result.has_value() && Encode(*settled.result) == "3";
  }
  EXPECT_TRUE(answered);
}

TEST_F(RPCHeldWorkerTest, RequestThatReachedNoConnectionFails) {
  StartWithTheWorkerHeld();
  auto only = Connect();
  HoldAndClose(*only);
  ListenerLog listeners;
  util::Error err;
  std::size_t written = 0;
  ASSERT_TRUE(WaitUntil([&] {
    err = service_->SendRequest("ext", "kuv.tabs.get", {}, listeners.Listener("get"));
    if (!err) ++written;
    return err.ok() == false;
  }));
  EXPECT_NE(err.Message().find("failed to write message"), std::string::npos) << err.Message();
  EXPECT_EQ(service_->Stats().connections, 0u);
  // Only the requests that were written wait, and time out.
  EXPECT_EQ(service_->Stats().waiting_requests, written);
  held_->Release();
  EXPECT_TRUE(listeners.WaitFor(written));
  EXPECT_TRUE(WaitUntil([&] { return service_->Stats().waiting_requests == 0; }));
  EXPECT_EQ(listeners.settled().size(), written);
}

TEST_F(RPCServiceTest, UnencodableParamsFail) {
  Start(Short());
  util::Error err = service_->SendRequest("ext", "m", {std::nan("")}, nullptr);
  EXPECT_EQ(err.Message().rfind("failed to marshal params: ", 0), 0u) << err.Message();
  EXPECT_EQ(service_->Stats().queued_messages, 0u);
}

TEST_F(RPCServiceTest, CloseSettlesNothingAndLeaksNoThread) {
  const std::size_t threads_before = ThreadCount();
  Start(Short());
  auto client = Connect();
  std::atomic<int> calls{0};
  service_->Register(
      "m", "ext",
      [&](const std::vector<util::JsonValue>&) -> util::Result<std::optional<util::JsonValue>> {
        ++calls;
        return std::optional<util::JsonValue>();
      });
  ListenerLog listeners;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(service_->SendRequest("ext", "kuv.tabs.get", {i}, listeners.Listener("w")).ok());
  }
  EXPECT_EQ(service_->Stats().waiting_requests, 5u);
  service_->Close();
  const RPCServiceStats stats = service_->Stats();
  EXPECT_EQ(stats.waiting_requests, 0u);
  EXPECT_EQ(stats.registered_handlers, 0u);
  EXPECT_EQ(stats.connections, 0u);
  EXPECT_TRUE(client->WaitClosed(2s));
  // Neither answers nor time-outs reach the listeners any more.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(listeners.settled().empty());

  // The route stays; the handlers are gone.
  auto again = Connect();
  again->SendText(R"({"method":"m","params":["ext"],"id":"1"})");
  WaitForLog("no listener for receiver [ext]");
  ASSERT_TRUE(service_->SendRequest("ext", "console.log", {"back"}).ok());
  EXPECT_EQ(again->WaitForMessage(2s), R"({"method":"console.log","params":["ext","back"]})");
  EXPECT_EQ(calls.load(), 0);
  // Time-outs still work for requests made after the close.
  ASSERT_TRUE(service_->SendRequest("ext", "kuv.tabs.get", {}, listeners.Listener("after")).ok());
  ASSERT_TRUE(listeners.WaitFor(1));
  EXPECT_EQ(listeners.settled()[0].first, "after");
  EXPECT_EQ(listeners.settled()[0].second.error->message, "Timed out");

  again.reset();
  client.reset();
  service_.reset();
  server_->Close();
  served_.wait();
  server_.reset();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads_before; }))
      << ThreadCount() << " threads, " << threads_before << " before";
}

// Counts instead of recording, so that a flood costs no memory here.
class CountingSession : public analytics::IAnalyticsSession {
 public:
  void End() override {}
  void Event(const analytics::Event&) override { ++events; }
  std::shared_ptr<analytics::IAnalyticsUser> GetUser() override { return nullptr; }
  std::shared_ptr<analytics::IAnalyticsSession> NewSession(const analytics::Session&) override {
    return std::make_shared<CountingSession>();
  }
  void SetProperties(const analytics::Properties&) override {}
  std::atomic<int> events{0};
};

std::size_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

std::string MalformedFrame(std::mt19937& random, int i) {
  switch (i % 8) {
    case 0: {  // printable noise
      std::string text(random() % 64, ' ');
      for (char& c : text) c = static_cast<char>(32 + random() % 95);
      return text;
    }
    case 1:
      return std::string(R"({"method":"m","params":["ext",{"a":[1,2,)").substr(0, random() % 40);
    case 2:
      return R"({"method":["m"],"params":"x","id":{}})";
    case 3:
      return R"({"result":1,"id":")" + std::string(1000 + random() % 4000, '9') + "\"}";
    case 4:
      return R"({"result":1,"id":1)" + std::string(400, '9') + "}";
    case 5:
      return std::string(5000, '[') + std::string(5000, ']');
    case 6:
      return R"({"method":"m","params":[)" + std::string(3000, '{') + "}";
    default:
      return R"({"error":{"code":"x"},"id":"1"})";
  }
}

TEST(RPCServiceFloodTest, MalformedFramesCauseNoCrashAndNoGrowth) {
  testsupport::TempDir dir;
  const int devnull = open("/dev/null", O_WRONLY);
  util::LoggerOptions logger_options;
  logger_options.stderr_fd = devnull;
  auto logger = util::NewLogger(dir.Join("logs"), false, logger_options);
  ASSERT_TRUE(logger.ok());
  auto counting = std::make_shared<CountingSession>();
  auto router = std::make_shared<http::Router>();
  auto service = NewRPCService(router->root(), *logger, counting, Short());
  ASSERT_TRUE(service.ok());
  (*service)->Register("m", "ext", Echo);
  http::Server server({}, router);
  ASSERT_TRUE(server.Listen().ok());
  auto served = std::async(std::launch::async, [&] { return server.Serve(); });
  auto client = PlatformClient::Connect(server.port());
  ASSERT_TRUE(client.ok());

  std::mt19937 random(7);
  const int kRound = testsupport::ScaledCount(50'000);
  std::size_t resident_after_first = 0;
  int sent = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kRound; ++i) {
      if (i % 16 == 15) {
        std::string bytes(random() % 32, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        (*client)->SendBinary(bytes);
      } else {
        (*client)->SendText(MalformedFrame(random, i));
      }
      // Keep the frames in flight few, so that what stays resident is what is kept.
      if (++sent % 1000 == 0) {
        ASSERT_TRUE(WaitUntil([&] { return counting->events.load() == sent; }, 20s));
      }
    }
    // A well-formed request behind the flood is answered once the flood is handled.
    (*client)->SendText(R"({"method":"m","params":["ext","done"],"id":"r"})");
    std::optional<std::string> answer = (*client)->WaitForMessage(60s);
    ASSERT_EQ(answer, R"({"result":["done"],"id":"r"})");
    if (round == 0) resident_after_first = ResidentKiB();
  }
  EXPECT_EQ(counting->events.load(), 2 * kRound);
  EXPECT_EQ((*service)->Stats().connections, 1u);
  EXPECT_EQ((*service)->Stats().waiting_requests, 0u);
  // The second round must not keep what the first one did not. (The address
  // sanitizer holds freed memory back on purpose; its leak check stands in for this.)
  if (!testsupport::kSanitized) {
    EXPECT_LT(ResidentKiB(), resident_after_first + 16 * 1024);
  }

  client->reset();
  service->reset();
  server.Close();
  served.wait();
  close(devnull);
}

TEST(RPCServiceTeardownTest, ALastReferenceDroppedByAListenerIsTornDownOffItsThreads) {
  testsupport::TempDir dir;
  const int devnull = open("/dev/null", O_WRONLY);
  util::LoggerOptions logger_options;
  logger_options.stderr_fd = devnull;
  auto logger = util::NewLogger(dir.Join("logs"), false, logger_options);
  ASSERT_TRUE(logger.ok());
  auto router = std::make_shared<http::Router>();
  RPCServiceOptions options = Short();
  options.answer_timeout = 50ms;
  auto made = NewRPCService(router->root(), *logger, nullptr, options);
  ASSERT_TRUE(made.ok());
  // The engine's reference, let go while a listener still runs on the service's pool.
  auto engine_ref = std::make_shared<std::shared_ptr<RPCService>>(std::move(*made));
  const std::weak_ptr<RPCService> alive = *engine_ref;
  std::promise<void> dropped;
  ASSERT_TRUE((*engine_ref)
                  ->SendRequest("ext", "kuv.tabs.get", {},
                                [engine_ref, &dropped](std::optional<util::JsonValue>,
                                                       std::optional<RPCError>) {
                                  // The listener's own temporary reference is the last one.
                                  std::shared_ptr<RPCService> last = std::move(*engine_ref);
                                  last.reset();
                                  dropped.set_value();
                                })
                  .ok());
  ASSERT_EQ(dropped.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(alive.expired());
  close(devnull);
}

}  // namespace
}  // namespace kuv
