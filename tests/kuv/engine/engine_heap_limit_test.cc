// An extension whose script allocates without end, with the built-in modules: its
// isolate reaches the heap limit, the extension ends disabled with the limit as its
// error and its isolate gone, and the process, the other extensions and the platform
// channel go on. Without the limit the engine ends the whole process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kuv/engine/engine_fixture.h"
#include "kuv/engine/extension.h"
#include "kuv/modules/builtin_modules.h"
#include "util/json.h"

namespace kuv::enginetest {
namespace {

constexpr size_t kTestHeapLimit = size_t{16} << 20;
constexpr const char* kLimitError =
    "scripts stopped: the extension reached its script heap limit of 16 MiB";
constexpr const char* kModules = R"({"console":{},"timers":{},"runtime":{}})";
// Keeps working beside the hog: a timer that logs.
constexpr const char* kCalmScript = R"(
  console.log("calm started");
  setInterval(() => console.log("calm tick"), 5);
)";

class EngineHeapLimitTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    options_.module_loaders = &BuiltinModuleLoaders();
    options_.script_heap_limit = kTestHeapLimit;
    log_wait_ = 20s;
  }

  // Waits until the extension is disabled with an error.
  bool WaitStopped(const std::string& id) {
    return WaitUntil(
        [&] {
          const util::Result<ExtensionState> state = engine_->ExtensionGetState(id);
          return state.ok() && !state->enabled && state->has_error;
        },
        20s);
  }

  bool ReportedToAnalytics(const std::string& text) const {
    for (const auto& event : analytics_->EventsNamed("control.kuv.extension.error")) {
      const auto error = event.properties.find("error");
      if (error != event.properties.end() && error->second.AsString() == text) return true;
    }
    return false;
  }

  bool IsolateOf(const std::string& id) {
    Engine::Lock lock = engine_->AcquireLock();
    const auto found = engine_->extensions().find(id);
    return found != engine_->extensions().end() && found->second->isolate() != nullptr;
  }

  // The calm extension still runs its timer, and the platform channel still answers.
  void ExpectTheRestGoesOn(testsupport::PlatformClient& platform) {
    const size_t ticks = LogCount("calm tick");
    EXPECT_TRUE(WaitForLogCount("calm tick", ticks + 3));
    platform.SendText(R"({"method":"kuv.runtime.getPlatformInfo","params":["calm"],"id":"p"})");
    // The calm ticks reach the platform too: look past them.
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      const auto message = platform.WaitForMessage(200ms);
      answered = message && *message == R"({"result":{"os":"linux","arch":"x86-64"},"id":"p"})";
    }
    EXPECT_TRUE(answered);
    const util::Result<ExtensionState> calm = engine_->ExtensionGetState("calm");
    ASSERT_TRUE(calm.ok());
    EXPECT_TRUE(calm->enabled);
    EXPECT_FALSE(calm->has_error);
  }
};

// Where the hog's allocations run: each path reaches the limit on a different thread,
// with or without the engine's lock held.
struct HogCase {
  std::string name;
  std::string script;
  // A message the platform sends to set the hog off; empty for none.
  std::string trigger = "";
};

void PrintTo(const HogCase& c, std::ostream* os) { *os << c.name; }

class EngineHeapLimitHogTest : public EngineHeapLimitTest,
                               public testing::WithParamInterface<HogCase> {};

TEST_P(EngineHeapLimitHogTest, TheHogEndsDisabledAndTheRestGoesOn) {
  const HogCase& c = GetParam();
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  ASSERT_FALSE(Install({Ext("calm", kModules, {{"main.js", kCalmScript}}),
                        Ext("hog", kModules, {{"main.js", c.script}})}));
  ASSERT_TRUE(WaitForLogCount("calm tick", 1));
  if (!c.trigger.empty()) platform->SendText(c.trigger);

  ASSERT_TRUE(WaitStopped("hog")) << Log();
  EXPECT_EQ(*engine_->ExtensionGetError("hog"), kLimitError);
  EXPECT_FALSE(IsolateOf("hog"));
  EXPECT_TRUE(ReportedToAnalytics(kLimitError));
  ExpectTheRestGoesOn(*platform);
}

// The script's allocation, as a statement.
#define KUV_HOG "for (;;) hog.push(new Array(250000).fill(1));"

INSTANTIATE_TEST_SUITE_P(
    Paths, EngineHeapLimitHogTest,
    testing::Values(
        HogCase{.name = "Timer", .script = R"(
                  console.log("hog started");
                  var hog = [];
                  setInterval(function () {
                    for (var i = 0; i < 20; i++) hog.push(new Array(250000).fill(i));
                  }, 1);
                )"},
        HogCase{.name = "TopLevelCodeUnderTheEngineLock",
                .script = "console.log('hog started'); var hog = []; " KUV_HOG},
        HogCase{.name = "EnableListenerUnderTheEngineLock",
                .script = "var hog = []; kuv.runtime.onEnable.addListener(() => { " KUV_HOG " });"},
        HogCase{.name = "PromiseReaction",
                .script = "var hog = []; kuv.runtime.getManifest().then(() => { " KUV_HOG " });"},
        HogCase{
            .name = "PlatformEventListener",
            .script = "var hog = []; kuv.runtime.onMessage.addListener(() => { " KUV_HOG " });",
            .trigger =
                R"({"method":"kuv.runtime.onMessage.dispatch","params":["hog",{"extension":"x"},"go"]})"}),
    [](const testing::TestParamInfo<HogCase>& info) { return info.param.name; });

#undef KUV_HOG

// The full round: the hog is stopped, saved as disabled with its error, the platform
// hears of the disable; enabling it again runs it in a fresh isolate (and stops it again
// at the limit), and once its script is mended it runs on.
TEST_F(EngineHeapLimitTest, AStoppedHogIsSavedAndCanBeEnabledAgain) {
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  const std::string hog_script = R"(
    console.log("hog started");
    var hog = [];
    setInterval(function () {
      for (var i = 0; i < 20; i++) hog.push(new Array(250000).fill(i));
    }, 1);
  )";
  ASSERT_FALSE(Install({Ext("calm", kModules, {{"main.js", kCalmScript}}),
                        Ext("hog", kModules, {{"main.js", hog_script}})}));
  ASSERT_TRUE(WaitStopped("hog")) << Log();
  EXPECT_EQ(*engine_->ExtensionGetError("hog"), kLimitError);

  bool notice = false;
  while (auto message = platform->WaitForJSON(2s)) {
    const util::JsonValue* method = message->Find("method");
    const util::JsonValue* params = message->Find("params");
    if (method == nullptr || params == nullptr) continue;
    const util::Result<std::string> encoded = util::EncodeJSON(*params);
    if (method->AsString() == "kuv.runtime.onDisable.dispatch" && encoded.ok() &&
        *encoded == R"(["hog"])") {
      notice = true;
      break;
    }
  }
  EXPECT_TRUE(notice) << "no onDisable notice for the hog";
  EXPECT_TRUE(WaitUntil([&] {
    const LibraryManifest library = ReadLibrary();
    const LibraryManifestExtension* saved = FindEntry(library, "hog");
    return saved != nullptr && !saved->state.enabled && saved->state.has_error;
  }));

  // Again: a fresh isolate, the same end.
  ASSERT_FALSE(engine_->ExtensionEnable("hog"));
  EXPECT_TRUE(WaitForLogCount("hog/console: console.log: hog started", 2));
  ASSERT_TRUE(WaitStopped("hog")) << Log();
  EXPECT_EQ(*engine_->ExtensionGetError("hog"), kLimitError);

  dir_.WriteFile("extensions/hog/main.js", R"(
    console.log("hog mended");
    setInterval(() => console.log("mended tick"), 5);
  )");
  ASSERT_FALSE(engine_->ExtensionReload("hog"));
  EXPECT_TRUE(WaitForLogCount("mended tick", 3));
  const util::Result<ExtensionState> state = engine_->ExtensionGetState("hog");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->enabled);
  EXPECT_FALSE(state->has_error);
  ExpectTheRestGoesOn(*platform);
}

// A hog stopped while its extension is enabled under the engine's lock fails that very
// operation with the limit as its error.
TEST_F(EngineHeapLimitTest, AnEnableThatHogsFailsWithTheLimit) {
  StartEngine();
  ASSERT_FALSE(
      Install({Ext("calm", kModules, {{"main.js", kCalmScript}}),
               Ext("hog", kModules, {{"main.js", "var hog = []; for (;;) hog.push([1, 2, 3]);"}},
                   /*enabled=*/false)}));
  const util::Error err = engine_->ExtensionEnable("hog");
  EXPECT_EQ(err.Message(), kLimitError);
  const util::Result<ExtensionState> state = engine_->ExtensionGetState("hog");
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->enabled);
  EXPECT_TRUE(state->has_error);
  EXPECT_FALSE(IsolateOf("hog"));
  EXPECT_TRUE(WaitForLogCount("calm tick", LogCount("calm tick") + 3));
}

}  // namespace
}  // namespace kuv::enginetest
