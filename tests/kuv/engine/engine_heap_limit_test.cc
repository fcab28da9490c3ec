// An extension whose script allocates without end, with the built-in modules: its
// isolate reaches the heap limit, the extension ends disabled with the limit as its
// error and its isolate gone, and the process, the other extensions and the platform
// channel go on. Without the limit the engine ends the whole process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsengine/v8_oom_record.h"
#include "kuv/engine/extension.h"
#include "kuv/engine/memory_exhaustion_record.h"
#include "kuv/engine/stopped_extension_fixture.h"
#include "kuv/modules/builtin_modules.h"
#include "util/file.h"
#include "util/json.h"

namespace kuv::enginetest {
namespace {

constexpr size_t kTestHeapLimit = size_t{16} << 20;
constexpr const char* kLimitError =
    "scripts stopped: the extension reached its script heap limit of 16 MiB";
constexpr const char* kModules = R"({"console":{},"timers":{},"runtime":{}})";
// Hogs fed by a timer, as a script with a bug would be: each grows one hash table whose
// backing store, at some point, is allocated whole while the script is being stopped.
constexpr const char* kMapHog = R"(
  var m = new Map(), n = 0;
  setInterval(function () { for (var i = 0; i < 5000; i++) { m.set(n, n); n++; } }, 1);
)";
constexpr const char* kSetHog = R"(
  var s = new Set(), n = 0;
  setInterval(function () { for (var i = 0; i < 5000; i++) s.add('k' + (n++)); }, 1);
)";
constexpr const char* kDictionaryHog = R"(
  var o = {}, n = 0;
  setInterval(function () { for (var i = 0; i < 5000; i++) o['k' + (n++)] = n; }, 1);
)";

// One call of a builtin that sets every element before it would look at a stop.
constexpr const char* kSparseFillHog = R"(
  setTimeout(function () { var a = new Array(120e6).fill(1.5); }, 100);
)";

class EngineHeapLimitTest : public StoppedExtensionTest {
 protected:
  void SetUp() override {
    StoppedExtensionTest::SetUp();
    options_.script_heap_limit = kTestHeapLimit;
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
        HogCase{.name = "AMapFedByATimer", .script = kMapHog},
        HogCase{.name = "ASetFedByATimer", .script = kSetHog},
        HogCase{.name = "ADictionaryObjectFedByATimer", .script = kDictionaryHog},
        HogCase{.name = "ASparseArrayFilledInOneCall", .script = kSparseFillHog},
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

// Several hogs of different shapes reach their limits at about the same time: each ends
// disabled with the limit as its error, and the rest goes on.
TEST_F(EngineHeapLimitTest, FiveHogsAtOnceEndDisabled) {
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  const std::vector<const char*> scripts = {kMapHog, kSetHog, kDictionaryHog, kSparseFillHog,
                                            kMapHog};
  std::vector<TestExtension> extensions = {Ext("calm", kModules, {{"main.js", kCalmScript}})};
  for (size_t i = 0; i < scripts.size(); ++i) {
    extensions.push_back(Ext("hog" + std::to_string(i), kModules, {{"main.js", scripts[i]}}));
  }
  ASSERT_FALSE(Install(extensions));
  for (size_t i = 0; i < scripts.size(); ++i) {
    const std::string hog = "hog" + std::to_string(i);
    ASSERT_TRUE(WaitStopped(hog)) << hog << "\n" << Log();
    EXPECT_EQ(*engine_->ExtensionGetError(hog), kLimitError) << hog;
    EXPECT_FALSE(IsolateOf(hog)) << hog;
  }
  ExpectTheRestGoesOn(*platform);
}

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

// Where the engine still ended the process for memory, its handler left the record of
// the extension whose isolate ran out. The next start leaves that extension disabled,
// with an error that says why, and clears the record: one crash, never a loop.
TEST_F(EngineHeapLimitTest, TheExtensionThatEndedThePreviousRunStartsDisabled) {
  constexpr const char* kExhausted =
      "scripts stopped: the extension exhausted its memory and ended the previous run";
  WriteLibrary(
      {WriteExtension(Ext("calm", kModules, {{"main.js", kCalmScript}})),
       WriteExtension(Ext("hog", kModules, {{"main.js", "console.log('hog started');"}}))});
  const std::string path = MemoryExhaustionRecordPath(dir_.path());
  const std::string record = MemoryExhaustionRecord("hog");
  ASSERT_TRUE(jsengine::internal::WriteOomRecord(path.c_str(), record.data(), record.size()));
  StartEngine();

  ASSERT_FALSE(engine_->Reload());
  const util::Result<ExtensionState> state = engine_->ExtensionGetState("hog");
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->enabled);
  EXPECT_TRUE(state->has_error);
  EXPECT_EQ(*engine_->ExtensionGetError("hog"), kExhausted);
  EXPECT_TRUE(ReportedToAnalytics(kExhausted));
  EXPECT_GE(LogCount(std::string("extension hog: ") + kExhausted), 1u) << Log();
  const LibraryManifest library = ReadLibrary();
  const LibraryManifestExtension* saved = FindEntry(library, "hog");
  ASSERT_NE(saved, nullptr);
  EXPECT_FALSE(saved->state.enabled);
  EXPECT_TRUE(saved->state.has_error);
  EXPECT_FALSE(util::PathExists(path));
  EXPECT_TRUE(WaitForLogCount("calm tick", 1));

  // The start after: the record is gone, and the library keeps the hog disabled.
  ASSERT_FALSE(engine_->Reload());
  const util::Result<ExtensionState> again = engine_->ExtensionGetState("hog");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->enabled);
  EXPECT_EQ(LogCount("hog started"), 0u);

  // Enabled by the user, it runs again.
  ASSERT_FALSE(engine_->ExtensionEnable("hog"));
  EXPECT_TRUE(WaitForLogCount("hog started", 1));
}

// A record of an extension that is no longer installed is cleared, and nothing else
// changes.
TEST_F(EngineHeapLimitTest, ARecordOfAnUninstalledExtensionIsCleared) {
  WriteLibrary({WriteExtension(Ext("calm", kModules, {{"main.js", kCalmScript}}))});
  dir_.WriteFile(std::string(kMemoryExhaustionRecordFile), MemoryExhaustionRecord("gone"));
  StartEngine();

  ASSERT_FALSE(engine_->Reload());
  EXPECT_FALSE(util::PathExists(MemoryExhaustionRecordPath(dir_.path())));
  const util::Result<ExtensionState> calm = engine_->ExtensionGetState("calm");
  ASSERT_TRUE(calm.ok());
  EXPECT_TRUE(calm->enabled);
  EXPECT_FALSE(calm->has_error);
}

}  // namespace
}  // namespace kuv::enginetest
