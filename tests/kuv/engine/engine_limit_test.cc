// An extension whose script never returns, or allocates without end, with the built-in
// modules. Wherever the run began (top-level code at start-up, a lifecycle or platform
// listener, a timer callback, a promise reaction) and whichever limit it reached, it is
// stopped, and the extension ends disabled with the limit as its error, its isolate
// gone, while the engine, the other extensions and the platform channel go on. On
// whichever path the stop is found, it is saved, logged and reported before the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kuv/engine/extension.h"
#include "kuv/engine/stopped_extension_fixture.h"
#include "kuv/modules/builtin_modules.h"
#include "util/json.h"

namespace kuv::enginetest {
namespace {

enum class Limit { kRun, kHeap };

constexpr std::chrono::milliseconds kTestRunLimit{300};
constexpr size_t kTestHeapLimit = size_t{16} << 20;

std::string LimitError(Limit limit) {
  return limit == Limit::kRun
             ? "scripts stopped: a script ran longer than 300 ms without returning"
             : "scripts stopped: the extension reached its script heap limit of 16 MiB";
}

// A statement that reaches the limit.
std::string Reach(Limit limit) {
  return limit == Limit::kRun ? "for (;;) {}" : "for (;;) hog.push(new Array(250000).fill(1));";
}

constexpr const char* kModules = R"({"console":{},"timers":{},"runtime":{},"tabs":{}})";

class EngineLimitTest : public StoppedExtensionTest {
 protected:
  // Only the limit under test is short: the other keeps its product value, so that a
  // slow machine never reaches it first.
  void SetLimit(Limit limit) {
    if (limit == Limit::kRun) options_.script_run_limit = kTestRunLimit;
    if (limit == Limit::kHeap) options_.script_heap_limit = kTestHeapLimit;
  }

  bool SavedStopped(const std::string& id) const {
    const LibraryManifest library = ReadLibrary();
    const LibraryManifestExtension* saved = FindEntry(library, id);
    return saved != nullptr && !saved->state.enabled && saved->state.has_error;
  }
};

// Where the run that reaches the limit began: each path enters the isolate on a
// different thread, with or without the engine's lock held.
struct StopCase {
  std::string name;
  Limit limit;
  std::string script;
  // A message the platform sends to set the script off; empty for none.
  std::string trigger = "";
  // A forwarded call of the script's that the platform answers; empty for none.
  std::string answer = "";
  // Whether the script had loaded, so that its unloading tells the platform.
  bool loaded = true;
  // Stopped by the start-up's own reload, which completes with the extension disabled;
  // the others are stopped later, by a task. Either saves the library.
  bool at_start_up = false;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class EngineLimitStopTest : public EngineLimitTest, public testing::WithParamInterface<StopCase> {};

TEST_P(EngineLimitStopTest, TheStoppedExtensionEndsDisabledAndTheRestGoesOn) {
  const StopCase& c = GetParam();
  const std::string error = LimitError(c.limit);
  SetLimit(c.limit);
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  // The reload is the start-up's: it completes whatever the scripts do.
  ASSERT_FALSE(Install({Ext("calm", kModules, {{"main.js", kCalmScript}}),
                        Ext("stop", kModules, {{"main.js", c.script}})}));
  if (c.at_start_up) {
    const util::Result<ExtensionState> state = engine_->ExtensionGetState("stop");
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->enabled);
    EXPECT_EQ(*engine_->ExtensionGetError("stop"), error);
    EXPECT_TRUE(SavedStopped("stop")) << "saved before the start-up completes";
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

  ASSERT_TRUE(WaitStopped("stop")) << Log();
  EXPECT_EQ(*engine_->ExtensionGetError("stop"), error);
  EXPECT_FALSE(IsolateOf("stop"));
  EXPECT_TRUE(ReportedToAnalytics(error));
  if (c.loaded) {
    EXPECT_TRUE(HeardDisable(*platform, "stop"));
  }
  EXPECT_TRUE(WaitUntil([&] { return SavedStopped("stop"); }));
  EXPECT_TRUE(WaitForLogCount("ERROR extension stop: " + error, 1));
  ExpectTheRestGoesOn(*platform);
}

#define KUV_HOG "for (;;) hog.push(new Array(250000).fill(1));"
constexpr const char* kOnMessage =
    R"({"method":"kuv.runtime.onMessage.dispatch","params":["stop",{"extension":"x"},"go"]})";

INSTANTIATE_TEST_SUITE_P(
    Paths, EngineLimitStopTest,
    testing::Values(
        StopCase{.name = "RunTopLevelCodeAtStartUp",
                 .limit = Limit::kRun,
                 .script = "console.log('spin started'); for (;;) {}",
                 .loaded = false,
                 .at_start_up = true},
        StopCase{.name = "RunEnableListenerAtStartUp",
                 .limit = Limit::kRun,
                 .script = "kuv.runtime.onEnable.addListener(() => { for (;;) {} });",
                 .at_start_up = true},
        StopCase{.name = "RunTimeout",
                 .limit = Limit::kRun,
                 .script = "setTimeout(function () { for (;;) {} }, 1);"},
        StopCase{.name = "RunIntervalCallingTheHost",
                 .limit = Limit::kRun,
                 .script = "setInterval(function () { for (;;) clearTimeout(12345); }, 1);"},
        StopCase{.name = "RunForwardedCallSettle",
                 .limit = Limit::kRun,
                 .script = "kuv.tabs.get(1).then(() => { for (;;) {} });",
                 .answer = "kuv.tabs.get"},
        StopCase{.name = "RunPromiseReaction",
                 .limit = Limit::kRun,
                 .script = "kuv.runtime.getManifest().then(() => { for (;;) {} });"},
        StopCase{.name = "RunPlatformEventListener",
                 .limit = Limit::kRun,
                 .script = "kuv.runtime.onMessage.addListener(() => { for (;;) {} });",
                 .trigger = kOnMessage},
        StopCase{.name = "HeapTimer", .limit = Limit::kHeap, .script = R"(
                  console.log("hog started");
                  var hog = [];
                  setInterval(function () {
                    for (var i = 0; i < 20; i++) hog.push(new Array(250000).fill(i));
                  }, 1);
                )"},
        StopCase{.name = "HeapAMapFedByATimer", .limit = Limit::kHeap, .script = kMapHog},
        StopCase{.name = "HeapASetFedByATimer", .limit = Limit::kHeap, .script = kSetHog},
        StopCase{.name = "HeapADictionaryObjectFedByATimer",
                 .limit = Limit::kHeap,
                 .script = kDictionaryHog},
        StopCase{.name = "HeapASparseArrayFilledInOneCall",
                 .limit = Limit::kHeap,
                 .script = kSparseFillHog},
        StopCase{.name = "HeapTopLevelCodeAtStartUp",
                 .limit = Limit::kHeap,
                 .script = "console.log('hog started'); var hog = []; " KUV_HOG,
                 .loaded = false,
                 .at_start_up = true},
        StopCase{.name = "HeapEnableListenerAtStartUp",
                 .limit = Limit::kHeap,
                 .script = "var hog = []; kuv.runtime.onEnable.addListener(() => { " KUV_HOG " });",
                 .at_start_up = true},
        StopCase{.name = "HeapPromiseReaction",
                 .limit = Limit::kHeap,
                 .script = "var hog = []; kuv.runtime.getManifest().then(() => { " KUV_HOG " });"},
        StopCase{
            .name = "HeapPlatformEventListener",
            .limit = Limit::kHeap,
            .script = "var hog = []; kuv.runtime.onMessage.addListener(() => { " KUV_HOG " });",
            .trigger = kOnMessage}),
    [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

#undef KUV_HOG

// The operation that runs the scripts and finds them stopped: the stop is saved in
// "library.json", logged naming the extension and reported before the operation answers,
// with the limit as its error. The extension is "stop", installed enabled and calm unless
// the path sets it up otherwise.
struct PathCase {
  std::string name;
  Limit limit;
  // The extension as installed: its main.js and whether it is enabled.
  std::string installed_script;
  bool installed_enabled = true;
  // Runs the path; its answer.
  std::function<util::Error(EngineLimitTest&, const std::string& reach)> run;
  // Whether the platform saw the stopped scripts load, so that it hears their disable.
  bool told = false;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class EngineLimitPathTest : public EngineLimitTest, public testing::WithParamInterface<PathCase> {
 public:
  util::Error Reload() { return engine_->Reload(); }
  util::Error Enable() { return engine_->ExtensionEnable("stop"); }
  util::Error ReloadExtension() { return engine_->ExtensionReload("stop"); }
  util::Error ModuleLoad() { return engine_->ExtensionModuleLoad("stop", "tabs"); }
  void Rewrite(const std::string& script) { dir_.WriteFile("extensions/stop/main.js", script); }

  // Installs a folder whose script reaches the limit, through an installer, and finishes
  // it; the new extension takes the place of "stop" in the checks.
  util::Error InstallFinish(const std::string& reach) {
    return InstallThroughInstaller(reach, R"({"console":{}})", &id_);
  }

  // The extension that the path stops.
  std::string id_ = "stop";
};

TEST_P(EngineLimitPathTest, TheStopIsSavedBeforeTheAnswer) {
  const PathCase& c = GetParam();
  const std::string error = LimitError(c.limit);
  SetLimit(c.limit);
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  // "tabs" is left for the module load to load.
  TestExtension stop =
      Ext("stop", R"({"console":{},"timers":{},"runtime":{},"tabs":{"optional":true}})",
          {{"main.js", c.installed_script}}, c.installed_enabled);
  ASSERT_FALSE(Install({Ext("calm", kModules, {{"main.js", kCalmScript}}), stop}));

  const util::Error answer = c.run(*this, "var hog = []; " + Reach(c.limit));
  // At once, without waiting for any task.
  EXPECT_TRUE(SavedStopped(id_)) << answer.Message();
  EXPECT_EQ(LogCount("ERROR extension " + id_ + ": " + error), 1u) << Log();
  EXPECT_TRUE(ReportedToAnalytics(error));
  const util::Result<ExtensionState> state = engine_->ExtensionGetState(id_);
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->enabled);
  EXPECT_EQ(*engine_->ExtensionGetError(id_), error);
  if (c.told) {
    EXPECT_TRUE(HeardDisable(*platform, id_));
  }
  if (!c.name.starts_with("StartUp")) {
    EXPECT_EQ(answer.Message(), error);
  }
  ExpectTheRestGoesOn(*platform);
}

// The script rewritten to reach the limit, then the path that runs it.
template <util::Error (EngineLimitPathTest::*path)()>
util::Error RewriteThen(EngineLimitTest& t, const std::string& reach) {
  auto& test = static_cast<EngineLimitPathTest&>(t);
  test.Rewrite(reach);
  return (test.*path)();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EngineLimitPathTest,
    testing::Values(
        PathCase{.name = "StartUp",
                 .limit = Limit::kRun,
                 .installed_script = "",
                 .run = RewriteThen<&EngineLimitPathTest::Reload>},
        PathCase{.name = "InstallFinish",
                 .limit = Limit::kRun,
                 .installed_script = "",
                 .run =
                     [](EngineLimitTest& t, const std::string& reach) {
                       return static_cast<EngineLimitPathTest&>(t).InstallFinish(reach);
                     }},
        PathCase{.name = "Enable",
                 .limit = Limit::kRun,
                 .installed_script = "",
                 .installed_enabled = false,
                 .run = RewriteThen<&EngineLimitPathTest::Enable>},
        PathCase{.name = "EnableAtTheHeapLimit",
                 .limit = Limit::kHeap,
                 .installed_script = "",
                 .installed_enabled = false,
                 .run = RewriteThen<&EngineLimitPathTest::Enable>},
        PathCase{.name = "Reload",
                 .limit = Limit::kRun,
                 .installed_script = "console.log('calm before');",
                 .run = RewriteThen<&EngineLimitPathTest::ReloadExtension>},
        PathCase{.name = "ReloadAtTheHeapLimit",
                 .limit = Limit::kHeap,
                 .installed_script = "console.log('calm before');",
                 .run = RewriteThen<&EngineLimitPathTest::ReloadExtension>},
        PathCase{.name = "ModuleLoad",
                 .limit = Limit::kRun,
                 .installed_script = "kuv.runtime.onModuleLoad.addListener(() => { for (;;) {} });",
                 .run =
                     [](EngineLimitTest& t, const std::string&) {
                       return static_cast<EngineLimitPathTest&>(t).ModuleLoad();
                     },
                 .told = true}),
    [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// A run that reaches a limit while the extension is enabled under the engine's lock
// fails that very operation with the limit; enabled again, it runs in a fresh isolate
// and is stopped again; mended, it runs on.
struct EnableCase {
  std::string name;
  Limit limit;
  std::string script;
  // Whether the script's top-level code logs "stopping started" before it is stopped.
  bool logs = true;
};

void PrintTo(const EnableCase& c, std::ostream* os) { *os << c.name; }

class EngineLimitEnableTest : public EngineLimitTest,
                              public testing::WithParamInterface<EnableCase> {};

TEST_P(EngineLimitEnableTest, AnEnableThatReachesTheLimitFailsWithIt) {
  const EnableCase& c = GetParam();
  const std::string error = LimitError(c.limit);
  SetLimit(c.limit);
  StartEngine();
  ASSERT_FALSE(Install({Ext("calm", kModules, {{"main.js", kCalmScript}}),
                        Ext("stop", kModules, {{"main.js", c.script}}, /*enabled=*/false)}));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(engine_->ExtensionEnable("stop").Message(), error);
    const util::Result<ExtensionState> state = engine_->ExtensionGetState("stop");
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->enabled);
    EXPECT_TRUE(state->has_error);
    EXPECT_FALSE(IsolateOf("stop"));
    if (c.logs) {
      EXPECT_EQ(LogCount("stop/console: console.log: stopping started"),
                static_cast<size_t>(round));
    }
  }
  EXPECT_TRUE(WaitForLogCount("calm tick", LogCount("calm tick") + 3));

  dir_.WriteFile("extensions/stop/main.js", R"(
    setInterval(() => console.log("mended tick"), 5);
  )");
  ASSERT_FALSE(engine_->ExtensionEnable("stop"));
  EXPECT_TRUE(WaitForLogCount("mended tick", 3));
  const util::Result<ExtensionState> state = engine_->ExtensionGetState("stop");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->enabled);
  EXPECT_EQ(*engine_->ExtensionGetError("stop"), error) << "an enable keeps the last error";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, EngineLimitEnableTest,
    testing::Values(EnableCase{.name = "RunTopLevelCode",
                               .limit = Limit::kRun,
                               .script = "console.log('stopping started'); for (;;) {}"},
                    // A listener of the enable itself fails nothing by its own.
                    EnableCase{.name = "RunEnableListener",
                               .limit = Limit::kRun,
                               .script = "kuv.runtime.onEnable.addListener(() => { for (;;) {} });",
                               .logs = false},
                    EnableCase{.name = "HeapTopLevelCode",
                               .limit = Limit::kHeap,
                               .script = "console.log('stopping started'); var hog = []; for (;;) "
                                         "hog.push([1, 2, 3]);"}),
    [](const testing::TestParamInfo<EnableCase>& info) { return info.param.name; });

// A loop of calls that never waits for an answer, to a call answered on a task and to one
// forwarded to the platform: past the bound each call is refused at once (logged once),
// and what is still pending when the run limit stops the loop is dropped with one line,
// not run and logged call by call.
TEST_F(EngineLimitTest, CallsPiledUpByALoopAreBoundedAndDroppedAtTheStop) {
  SetLimit(Limit::kRun);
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
TEST_F(EngineLimitTest, ManyShortRunsAreNotStopped) {
  SetLimit(Limit::kRun);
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
