// An extension whose script never returns, with the built-in modules: wherever the run
// began (top-level code at start-up, a lifecycle or platform listener, a timer callback,
// a promise reaction), it is stopped once it has run past the limit, and the extension
// ends disabled with the limit as its error, its isolate gone, while the engine, the
// other extensions and the platform channel go on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kuv/engine/extension.h"
#include "kuv/engine/stopped_extension_fixture.h"
#include "kuv/modules/builtin_modules.h"
#include "util/json.h"

namespace kuv::enginetest {
namespace {

constexpr std::chrono::milliseconds kTestRunLimit{300};
constexpr const char* kLimitError =
    "scripts stopped: a script ran longer than 300 ms without returning";
constexpr const char* kModules = R"({"console":{},"timers":{},"runtime":{},"tabs":{}})";

class EngineRunLimitTest : public StoppedExtensionTest {
 protected:
  void SetUp() override {
    StoppedExtensionTest::SetUp();
    options_.script_run_limit = kTestRunLimit;
  }
};

// Where the run that never returns began: each path enters the isolate on a different
// thread, with or without the engine's lock held.
struct SpinCase {
  std::string name;
  std::string script;
  // A message the platform sends to set the spinner off; empty for none.
  std::string trigger = "";
  // A forwarded call of the spinner's that the platform answers; empty for none.
  std::string answer = "";
  // Whether the script had loaded, so that its unloading tells the platform.
  bool loaded = true;
  // Stopped by the start-up's own reload, which completes with the extension disabled;
  // the others are stopped later, by a task. Either saves the library.
  bool at_start_up = false;
};

void PrintTo(const SpinCase& c, std::ostream* os) { *os << c.name; }

class EngineRunLimitSpinTest : public EngineRunLimitTest,
                               public testing::WithParamInterface<SpinCase> {};

TEST_P(EngineRunLimitSpinTest, TheSpinnerEndsDisabledAndTheRestGoesOn) {
  const SpinCase& c = GetParam();
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  // The reload is the start-up's: it completes whatever the scripts do.
  ASSERT_FALSE(Install({Ext("calm", kModules, {{"main.js", kCalmScript}}),
                        Ext("spin", kModules, {{"main.js", c.script}})}));
  if (c.at_start_up) {
    const util::Result<ExtensionState> state = engine_->ExtensionGetState("spin");
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->enabled);
    EXPECT_EQ(*engine_->ExtensionGetError("spin"), kLimitError);
  }
  ASSERT_TRUE(WaitForLogCount("calm tick", 1));
  if (!c.trigger.empty()) platform->SendText(c.trigger);
  if (!c.answer.empty()) {
    bool answered = false;
    while (!answered) {
      const auto message = platform->WaitForJSON(5s);
      ASSERT_TRUE(message) << "no " << c.answer << " request";
      const util::JsonValue* method = message->Find("method");
      const util::JsonValue* id = message->Find("id");
      if (method == nullptr || id == nullptr || method->AsString() != c.answer) continue;
      platform->SendText(R"({"result":{},"id":")" + id->AsString() + R"("})");
      answered = true;
    }
  }

  ASSERT_TRUE(WaitStopped("spin")) << Log();
  EXPECT_EQ(*engine_->ExtensionGetError("spin"), kLimitError);
  EXPECT_FALSE(IsolateOf("spin"));
  EXPECT_TRUE(ReportedToAnalytics(kLimitError));
  if (c.loaded) {
    EXPECT_TRUE(HeardDisable(*platform, "spin"));
  }
  EXPECT_TRUE(WaitUntil([&] {
    const LibraryManifest library = ReadLibrary();
    const LibraryManifestExtension* saved = FindEntry(library, "spin");
    return saved != nullptr && !saved->state.enabled && saved->state.has_error;
  }));
  ExpectTheRestGoesOn(*platform);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EngineRunLimitSpinTest,
    testing::Values(
        SpinCase{.name = "TopLevelCodeAtStartUp",
                 .script = "console.log('spin started'); for (;;) {}",
                 .loaded = false,
                 .at_start_up = true},
        SpinCase{.name = "EnableListenerAtStartUp",
                 .script = "kuv.runtime.onEnable.addListener(() => { for (;;) {} });",
                 .at_start_up = true},
        SpinCase{.name = "Timeout", .script = "setTimeout(function () { for (;;) {} }, 1);"},
        SpinCase{.name = "IntervalCallingTheHost",
                 .script = "setInterval(function () { for (;;) clearTimeout(12345); }, 1);"},
        SpinCase{.name = "ForwardedCallSettle",
                 .script = "kuv.tabs.get(1).then(() => { for (;;) {} });",
                 .answer = "kuv.tabs.get"},
        SpinCase{.name = "PromiseReaction",
                 .script = "kuv.runtime.getManifest().then(() => { for (;;) {} });"},
        SpinCase{
            .name = "PlatformEventListener",
            .script = "kuv.runtime.onMessage.addListener(() => { for (;;) {} });",
            .trigger =
                R"({"method":"kuv.runtime.onMessage.dispatch","params":["spin",{"extension":"x"},"go"]})"}),
    [](const testing::TestParamInfo<SpinCase>& info) { return info.param.name; });

// A run that never returns while the extension is enabled under the engine's lock fails
// that very operation with the limit; enabled again, it runs in a fresh isolate and is
// stopped again; mended, it runs on.
TEST_F(EngineRunLimitTest, AnEnableThatNeverReturnsFailsWithTheLimit) {
  StartEngine();
  const std::string spinner = "console.log('spin started'); for (;;) {}";
  ASSERT_FALSE(Install({Ext("calm", kModules, {{"main.js", kCalmScript}}),
                        Ext("spin", kModules, {{"main.js", spinner}}, /*enabled=*/false)}));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(engine_->ExtensionEnable("spin").Message(), kLimitError);
    const util::Result<ExtensionState> state = engine_->ExtensionGetState("spin");
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->enabled);
    EXPECT_TRUE(state->has_error);
    EXPECT_FALSE(IsolateOf("spin"));
    EXPECT_EQ(LogCount("spin/console: console.log: spin started"), static_cast<size_t>(round));
  }
  EXPECT_TRUE(WaitForLogCount("calm tick", LogCount("calm tick") + 3));

  dir_.WriteFile("extensions/spin/main.js", R"(
    setInterval(() => console.log("mended tick"), 5);
  )");
  ASSERT_FALSE(engine_->ExtensionEnable("spin"));
  EXPECT_TRUE(WaitForLogCount("mended tick", 3));
  const util::Result<ExtensionState> state = engine_->ExtensionGetState("spin");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->enabled);
  EXPECT_EQ(*engine_->ExtensionGetError("spin"), kLimitError) << "an enable keeps the last error";
}

// The same for a listener of the enable itself, which fails nothing by its own.
TEST_F(EngineRunLimitTest, AnEnableWhoseListenerNeverReturnsFailsWithTheLimit) {
  StartEngine();
  ASSERT_FALSE(Install({Ext(
      "spin", kModules, {{"main.js", "kuv.runtime.onEnable.addListener(() => { for (;;) {} });"}},
      /*enabled=*/false)}));
  EXPECT_EQ(engine_->ExtensionEnable("spin").Message(), kLimitError);
  const util::Result<ExtensionState> state = engine_->ExtensionGetState("spin");
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->enabled);
  EXPECT_FALSE(IsolateOf("spin"));
}

// A loop of calls that never waits for an answer, to a call answered on a task and to one
// forwarded to the platform: past the bound each call is refused at once (logged once),
// and what is still pending when the run limit stops the loop is dropped with one line,
// not run and logged call by call.
TEST_F(EngineRunLimitTest, CallsPiledUpByALoopAreBoundedAndDroppedAtTheStop) {
#ifdef KUV_SANITIZE
  // Time for the loop to reach the bound at the sanitizers' pace.
  options_.script_run_limit = 3s;
#endif
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  ASSERT_FALSE(Install(
      {Ext("calm", kModules, {{"main.js", kCalmScript}}),
       Ext("manifest", kModules,
           {{"main.js", "setTimeout(function () { for (;;) kuv.runtime.getManifest(); }, 1);"}}),
       Ext("tabs", kModules,
           {{"main.js", "setTimeout(function () { for (;;) kuv.tabs.get(1); }, 1);"}})}));
  for (const std::string id : {"manifest", "tabs"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(WaitStopped(id)) << Log().substr(0, 4000);
    EXPECT_TRUE(WaitForLogCount(id + ": main.js: dropped ", 1));
  }
  ExpectTheRestGoesOn(*platform);
  const std::string log = Log();
  for (const std::string id : {"manifest", "tabs"}) {
    EXPECT_EQ(testsupport::CountOf(log, id + ": main.js: dropped "), 1u) << id;
  }
  EXPECT_EQ(testsupport::CountOf(log, "too many pending calls"), 2u);
  // At most the one call whose task had begun when the stop came fails on the stopped
  // isolate.
  EXPECT_LE(testsupport::CountOf(log, "failed to create reject string"), 2u);
  EXPECT_LT(log.size(), size_t{1} << 20);
}

// Short runs, however many, are never stopped: the limit is on one run, not on the sum.
TEST_F(EngineRunLimitTest, ManyShortRunsAreNotStopped) {
  StartEngine();
  ASSERT_FALSE(Install({Ext("calm", kModules, {{"main.js", kCalmScript}})}));
  // Each tick runs briefly; together they run far longer than the limit.
  EXPECT_TRUE(WaitForLogCount("calm tick", 200));
  const util::Result<ExtensionState> state = engine_->ExtensionGetState("calm");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->enabled);
  EXPECT_FALSE(state->has_error);
}

}  // namespace
}  // namespace kuv::enginetest
