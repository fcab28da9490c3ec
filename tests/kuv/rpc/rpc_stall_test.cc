#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kuv/rpc/rpc_service.h"
#include "rpc_service_fixture.h"

namespace kuv {
namespace {

TEST_F(RPCServiceTest, APlatformThatStopsReadingIsDroppedAndOthersKeepReceiving) {
  RPCServiceOptions options;
  options.write_stall_limit = 1000ms;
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
