// A script stuck inside an engine builtin that never looks at a stop request (a search
// over a huge array-like): the run limit's stop cannot end it, and nothing may wait for
// its thread. The stop is saved at once, the engine and the other extensions go on, the
// extension cannot start again beside its stuck thread, and the engine's disposal ends.
//
// The stuck thread keeps running until its process ends, so the test body runs in a
// child process of its own (this executable, filtered to the one test), which ends with
// _exit as the control process does, the thread still running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kuv/engine/child_test.h"
#include "kuv/engine/extension.h"
#include "kuv/engine/stopped_extension_fixture.h"
#include "kuv/modules/builtin_modules.h"

namespace kuv::enginetest {
namespace {

constexpr const char* kModules = R"({"console":{},"timers":{},"runtime":{}})";
constexpr const char* kLimitError =
    "scripts stopped: a script ran longer than 300 ms without returning";
// A search over a huge array-like, one step of an engine builtin that never looks at a stop.
constexpr const char* kStuckScript = R"(
  setTimeout(function () {
    console.log("stuck now");
    Array.prototype.includes.call({length: 1e15}, 1);
  }, 50);
)";
constexpr const char* kNotYet = "the extension's previous scripts have not stopped yet";

class EngineStuckScriptTest : public StoppedExtensionTest {
 protected:
  void SetUp() override {
    if (!InTheChild()) return;
    StoppedExtensionTest::SetUp();
    options_.script_run_limit = std::chrono::milliseconds(300);
    options_.stranded_warning_after = std::chrono::milliseconds(500);
  }
  void TearDown() override {
    if (InTheChild()) EndChild();
  }
};

TEST_F(EngineStuckScriptTest, TheStopIsSavedAndTheEngineGoesOn) {
  if (!InTheChild()) {
    EXPECT_TRUE(PassesInAChild());
    return;
  }
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  ASSERT_FALSE(Install({Ext("calm", kModules, {{"main.js", kCalmScript}}),
                        Ext("stuck", kModules, {{"main.js", kStuckScript}})}));

  ASSERT_TRUE(WaitStopped("stuck")) << Log();
  EXPECT_EQ(*engine_->ExtensionGetError("stuck"), kLimitError);
  EXPECT_TRUE(WaitUntil([&] {
    const LibraryManifest library = ReadLibrary();
    const LibraryManifestExtension* saved = FindEntry(library, "stuck");
    return saved != nullptr && !saved->state.enabled && saved->state.has_error;
  }));
  EXPECT_TRUE(WaitForLogCount(std::string("ERROR extension stuck: ") + kLimitError, 1));
  EXPECT_TRUE(ReportedToAnalytics(kLimitError));
  EXPECT_TRUE(HeardDisable(*platform, "stuck"));
  EXPECT_FALSE(IsolateOf("stuck"));
  EXPECT_TRUE(WaitForLogCount("WARN  extension stuck: a stopped script has not returned", 1));

  // It cannot start beside its stuck thread, and says why; its state stays.
  EXPECT_EQ(engine_->ExtensionEnable("stuck").Message(), kNotYet);
  EXPECT_EQ(engine_->ExtensionReload("stuck").Message(), kNotYet);
  EXPECT_EQ(*engine_->ExtensionGetError("stuck"), kLimitError);
  EXPECT_EQ(engine_->ExtensionGetList(10, 0).total, 2);
  ExpectTheRestGoesOn(*platform);

  // An uninstall goes through; one warning per stuck thread, however long it stays.
  EXPECT_FALSE(engine_->ExtensionUninstall("stuck"));
  EXPECT_FALSE(engine_->ExtensionGetState("stuck").ok());
  EXPECT_EQ(LogCount("WARN  extension stuck: a stopped script has not returned"), 1u);

  // The engine's disposal ends with the threads still stuck.
  engine_->Dispose();
}

// A disable that comes while the script is stuck, before the run limit's stop: its call
// into the isolate (the onDisable listener) waits for the stuck run only until the stop,
// and the disable then ends as the stop's own would.
TEST_F(EngineStuckScriptTest, ADisableWhileTheScriptIsStuckEndsAtTheStop) {
  if (!InTheChild()) {
    EXPECT_TRUE(PassesInAChild());
    return;
  }
  options_.script_run_limit = std::chrono::milliseconds(1500);
  StartEngine();
  const std::string stuck =
      std::string("kuv.runtime.onDisable.addListener(function () { console.log('disabled'); });") +
      kStuckScript;
  ASSERT_FALSE(Install({Ext("calm", kModules, {{"main.js", kCalmScript}}),
                        Ext("stuck", kModules, {{"main.js", stuck}})}));
  ASSERT_TRUE(WaitForLogCount("stuck now", 1)) << Log();

  engine_->ExtensionDisable("stuck");
  const util::Result<ExtensionState> state = engine_->ExtensionGetState("stuck");
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->enabled);
  EXPECT_EQ(engine_->ExtensionGetList(10, 0).total, 2);
  EXPECT_TRUE(WaitForLogCount("calm tick", LogCount("calm tick") + 2));
  engine_->Dispose();
}

}  // namespace
}  // namespace kuv::enginetest
