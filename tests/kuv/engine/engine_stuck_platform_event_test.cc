// A listener that the platform fires (an event's ".dispatch", a message) and that gets
// stuck in an engine builtin no stop reaches: the platform's connection goes on at once
// for every other extension, the stop is saved as any other, and what the platform sent
// the stuck extension meanwhile counts no more once its scripts are gone.
//
// The stuck thread keeps running until its process ends, so each case runs in a child
// process of its own (child_test.h).
#include <gtest/gtest.h>

#include <string>

#include "kuv/engine/child_test.h"
#include "kuv/engine/stopped_extension_fixture.h"
#include "kuv/rpc/rpc_service.h"

namespace kuv::enginetest {
namespace {

constexpr const char* kStuckListener =
    "function () { console.log('stuck now'); Array.prototype.includes.call({length: 1e15}, 1); }";

struct StuckCase {
  const char* name;
  const char* modules;
  // Where the stuck listener listens.
  const char* event;
  // The platform's frame for the stuck extension (id "stuck"), with no id of its own.
  const char* frame;
};

const StuckCase kCases[] = {
    {"TabsEvent", R"({"console":{},"timers":{},"runtime":{},"tabs":{}})", "kuv.tabs.onCreated",
     R"({"method":"kuv.tabs.onCreated.dispatch","params":["stuck",{"id":1}])"},
    {"ExtensionClick", R"({"console":{},"timers":{},"runtime":{}})", "kuv.runtime.onExtensionClick",
     R"({"method":"kuv.runtime.onExtensionClick.dispatch","params":["stuck"])"},
    {"MessageEvent", R"({"console":{},"timers":{},"runtime":{}})", "kuv.runtime.onMessage",
     R"({"method":"kuv.runtime.onMessage.dispatch","params":["stuck",{"extension":"x"},"hi"])"},
    {"PlatformsSendMessage", R"({"console":{},"timers":{},"runtime":{}})", "kuv.runtime.onMessage",
     R"({"method":"kuv.runtime.sendMessage","params":["stuck","hi"])"},
};

class EngineStuckPlatformEventTest : public StoppedExtensionTest,
                                     public testing::WithParamInterface<StuckCase> {
 protected:
  void SetUp() override {
    if (!InTheChild()) return;
    StoppedExtensionTest::SetUp();
    // Long enough that an answer which waits for the stop cannot pass for one that did not.
    options_.script_run_limit = std::chrono::milliseconds(3000);
  }
  void TearDown() override {
    if (InTheChild()) EndChild();
  }

  // Whether the platform gets the answer `expected` within `within`, past other frames.
  static bool Answered(testsupport::PlatformClient& platform, const std::string& expected,
                       std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (platform.WaitForMessage(50ms) == expected) return true;
    }
    return false;
  }
};

TEST_P(EngineStuckPlatformEventTest, TheConnectionGoesOnAndTheStopIsSaved) {
  if (!InTheChild()) {
    EXPECT_TRUE(PassesInAChild());
    return;
  }
  const StuckCase& c = GetParam();
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  const std::string stuck = std::string(c.event) + ".addListener(" + kStuckListener + ");";
  ASSERT_FALSE(Install({Ext("calm", c.modules, {{"main.js", kCalmScript}}),
                        Ext("stuck", c.modules, {{"main.js", stuck}})}));

  const std::string frame = c.frame;
  platform->SendText(frame + R"(,"id":"e"})");
  ASSERT_TRUE(WaitForLogCount("stuck now", 1)) << Log();
  // More for the stuck extension wait behind its stuck listener, not in the connection.
  for (int i = 0; i < 5; ++i) platform->SendText(frame + "}");

  // The same connection answers the calm extension's request at once, long before the
  // stuck listener is stopped.
  platform->SendText(R"({"method":"kuv.runtime.getPlatformInfo","params":["calm"],"id":"p"})");
  EXPECT_TRUE(Answered(*platform, R"({"result":{"os":"linux","arch":"x86-64"},"id":"p"})", 1500ms));
  const std::shared_ptr<RPCService> rpc = engine_->rpc();
  ASSERT_TRUE(rpc);
  EXPECT_GE(rpc->Stats().inbox_messages, 1u);

  ASSERT_TRUE(WaitStopped("stuck")) << Log();
  EXPECT_TRUE(WaitUntil([&] {
    const LibraryManifest library = ReadLibrary();
    const LibraryManifestExtension* saved = FindEntry(library, "stuck");
    return saved != nullptr && !saved->state.enabled && saved->state.has_error;
  }));
  // Only the stuck delivery still counts in the connection's inbox; what waited behind it
  // was dropped with the scripts.
  EXPECT_TRUE(WaitUntil([&] { return rpc->Stats().inbox_messages == 1; }))
      << rpc->Stats().inbox_messages;
  ExpectTheRestGoesOn(*platform);
  engine_->Dispose();
}

INSTANTIATE_TEST_SUITE_P(Listeners, EngineStuckPlatformEventTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<StuckCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kuv::enginetest
