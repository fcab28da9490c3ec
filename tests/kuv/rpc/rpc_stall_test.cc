#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "kuv/rpc/rpc_service.h"
#include "rpc_service_fixture.h"

namespace kuv {
namespace {

TEST_F(RPCServiceTest, APlatformThatStopsReadingIsDroppedAndOthersKeepReceiving) {
  RPCServiceOptions options;
  options.write_stall_limit = 1000ms;
  options.write_queue_limit = 0;  // the time limit, not the size one, is what ends it here
  Start(options);
  auto stalled = Connect();
  auto healthy = Connect();
  ASSERT_TRUE(stalled && healthy);
  std::atomic<int> healthy_received{0};
  // Counted rather than kept: the healthy side takes tens of MiB here.
  healthy->SetOnMessage([&](const std::string&) { ++healthy_received; });
  stalled->StopReading();

  // Notices of 1 MiB until the stalled connection's writes back up past the limit.
  const util::JsonValue big(std::string(1024 * 1024, 'z'));
  const bool dropped = WaitUntil(
      [&] {
        // Between the drop and the connection's removal a send reports the closed
        // connection to the sender, as for any connection that has just ended.
        const util::Error err = service_->SendRequest("ext", "kuv.test.onBig.dispatch", {big});
        EXPECT_TRUE(err.ok() || err.Message().find("connection is closed") != std::string::npos)
            << err.Message();
        std::this_thread::sleep_for(20ms);
        return service_->Stats().connections == 1;
      },
      10s);
  ASSERT_TRUE(dropped) << Log();
  WaitForLog("failed to read websocket message from 127.0.0.1: write stalled for 1s");
  WaitForLog("websocket connection removed");

  // The survivor got everything so far and still gets what follows.
  const int sent_before = healthy_received.load();
  EXPECT_GT(sent_before, 0);
  ASSERT_TRUE(service_->SendRequest("ext", "kuv.test.onSmall.dispatch", {1}).ok());
  EXPECT_TRUE(WaitUntil([&] { return healthy_received.load() > sent_before; }, 2s));
  EXPECT_FALSE(healthy->closed());
}

TEST_F(RPCServiceTest, APlatformWhoseBacklogPassesTheQueueLimitIsDropped) {
  RPCServiceOptions options;
  options.write_stall_limit = 0ms;  // no time limit: each write may take as long as it likes
  options.write_queue_limit = 2 << 20;
  Start(options);
  auto slow = Connect();
  auto healthy = Connect();
  ASSERT_TRUE(slow && healthy);
  std::atomic<int> healthy_received{0};
  healthy->SetOnMessage([&](const std::string&) { ++healthy_received; });
  slow->StopReading();

  const util::JsonValue big(std::string(512 * 1024, 'q'));
  int sent = 0;
  const bool dropped = WaitUntil(
      [&] {
        const util::Error err = service_->SendRequest("ext", "kuv.test.onBig.dispatch", {big});
        EXPECT_TRUE(err.ok() || err.Message().find("write stalled") != std::string::npos ||
                    err.Message().find("connection is closed") != std::string::npos)
            << err.Message();
        // The healthy reader is let catch up before the next one, so that only the slow
        // one's backlog grows, however busy the machine.
        ++sent;
        WaitUntil([&] { return healthy_received.load() >= sent; }, 5s);
        return service_->Stats().connections == 1;
      },
      20s);
  ASSERT_TRUE(dropped) << Log();
  WaitForLog(
      "failed to read websocket message from 127.0.0.1: write stalled: more than 2097152 bytes "
      "queued");
  const int before = healthy_received.load();
  ASSERT_TRUE(service_->SendRequest("ext", "kuv.test.onSmall.dispatch", {1}).ok());
  EXPECT_TRUE(WaitUntil([&] { return healthy_received.load() > before; }, 2s));
}

TEST_F(RPCServiceTest, ABusyHandlerStopsReadingItsConnectionAtTheInboxLimit) {
  RPCServiceOptions options;
  options.inbox_max_messages = 16;
  options.inbox_max_bytes = 1 << 20;
  Start(options);
  auto client = Connect();
  ASSERT_TRUE(client);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> handled{0};
  using Params = const std::vector<util::JsonValue>&;
  using Answer = util::Result<std::optional<util::JsonValue>>;
  service_->Register("slow", "ext", [released](Params) -> Answer {
    released.wait();
    return std::optional<util::JsonValue>();
  });
  service_->Register("fill", "ext", [&handled](Params) -> Answer {
    ++handled;
    return std::optional<util::JsonValue>();
  });
  client->SendText(R"({"method":"slow","params":["ext"]})");
  const std::string filler =
      R"({"method":"fill","params":["ext",")" + std::string(64 * 1024, 'f') + R"("]})";
  constexpr int kCount = 200;  // about 13 MiB, far past the bound
  for (int i = 0; i < kCount; ++i) client->SendText(filler);

  // The inbox fills to its bound and stays there: the rest waits in TCP.
  ASSERT_TRUE(WaitUntil([&] { return service_->Stats().inbox_messages >= 16; }));
  std::this_thread::sleep_for(300ms);
  const RPCServiceStats stats = service_->Stats();
  EXPECT_EQ(stats.inbox_messages, 16u);
  EXPECT_LE(stats.inbox_bytes, (1u << 20) + filler.size());
  EXPECT_EQ(handled.load(), 0);

  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return handled.load() == kCount; }, 20s));
  EXPECT_TRUE(WaitUntil([&] { return service_->Stats().inbox_messages == 0; }));
  EXPECT_EQ(service_->Stats().connections, 1u);
}

TEST_F(RPCServiceTest, AQuietPlatformIsNotDroppedByTheWriteStallLimit) {
  RPCServiceOptions options;
  options.write_stall_limit = 100ms;
  Start(options);
  auto client = Connect();
  ASSERT_TRUE(client);
  client->SetEcho(testsupport::PlatformEcho::kAnswer);
  std::this_thread::sleep_for(300ms);
  ListenerLog listeners;
  ASSERT_TRUE(service_->SendRequest("ext", "kuv.tabs.get", {7}, listeners.Listener("a")).ok());
  ASSERT_TRUE(listeners.WaitFor(1));
  EXPECT_FALSE(listeners.settled()[0].second.error.has_value());
  EXPECT_EQ(service_->Stats().connections, 1u);
}

}  // namespace
}  // namespace kuv
