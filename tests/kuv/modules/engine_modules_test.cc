// The built-in modules in extensions run by the engine: scripts that log, set timers,
// ask the engine about themselves and reload themselves while the engine's lock may
// be held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "jsengine/engine_access.h"
#include "jsengine/host_function_record.h"
#include "jsengine/isolate.h"
#include "kuv/engine/engine_fixture.h"
#include "kuv/modules/builtin_modules.h"
#include "kuv/script/script_task_queue.h"
#include "support/pool_blocker.h"

namespace kuv::enginetest {
namespace {

class BuiltinModulesInEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    options_.module_loaders = &BuiltinModuleLoaders();
  }
};

constexpr const char* kModules =
    R"({"console":{},"timers":{},"runtime":{"permissions":["reload"]}})";

TEST_F(BuiltinModulesInEngineTest, ScriptsLogSetTimersAndQueryTheEngine) {
  StartEngine();
  const std::string script = R"(
    console.log("started", typeof kuv.tabs);
    kuv.runtime.onEnable.addListener(() => console.warn("enabled"));
    setTimeout((a) => console.log("timer fired", a), 5, "arg");
    kuv.runtime.getManifest().then(m => console.log("manifest", m.name, m.version));
    kuv.runtime.getModules().then(m => console.log("modules", Object.keys(m).sort().join("+")));
  )";
  ASSERT_FALSE(Install({Ext("ext", kModules, {{"main.js", script}})}));
  for (const char* line : {
           "INFO  ext/console: console.log: started, undefined\n",
           "WARN  ext/console: console.warn: enabled\n",
           "INFO  ext/console: console.log: timer fired, arg\n",
           "INFO  ext/console: console.log: manifest, Test ext, 1.0.0\n",
           "INFO  ext/console: console.log: modules, console+runtime+timers\n",
       }) {
    EXPECT_TRUE(WaitForLogCount(line, 1)) << line;
  }
}

TEST_F(BuiltinModulesInEngineTest, ScriptReloadsItselfFromAListener) {
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  const std::string script = R"(
    console.log("run");
    kuv.runtime.onMessage.addListener((from, message) => {
      if (message === "reload") kuv.runtime.reload().then(() => console.log("reloading"));
    });
  )";
  ASSERT_FALSE(Install({Ext("ext", kModules, {{"main.js", script}})}));
  ASSERT_TRUE(WaitForLogCount("console.log: run\n", 1));
  platform->SendText(
      R"({"method":"kuv.runtime.onMessage.dispatch","params":["ext",{"extension":"x"},"reload"]})");
  EXPECT_TRUE(WaitForLogCount("console.log: reloading\n", 1));
  // The script ran again, in a new context, and its timers and handlers work there.
  EXPECT_TRUE(WaitForLogCount("console.log: run\n", 2));
  platform->SendText(R"({"method":"kuv.runtime.getPlatformInfo","params":["ext"],"id":"p"})");
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    const auto message = platform->WaitForMessage(200ms);
    answered = message && *message == R"({"result":{"os":"linux","arch":"x86-64"},"id":"p"})";
  }
  EXPECT_TRUE(answered);
}

// An extension of two scripts hears the platform in both, in the manifest's order, also
// once it has been disabled and enabled again; an event only the first script listens to
// reaches it.
TEST_F(BuiltinModulesInEngineTest, BothScriptsOfAnExtensionHearThePlatform) {
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  const auto listening = [](const std::string& name) {
    return "kuv.tabs.onCreated.addListener(t => console.log('" + name + " created', t.tab));" +
           "kuv.runtime.onExtensionClick.addListener(() => console.log('" + name + " clicked'));" +
           "kuv.runtime.onMessage.addListener((from, m) => console.log('" + name +
           " message', m));";
  };
  const std::string focused = "kuv.windows.onFocused.addListener(() => console.log('a focused'));";
  ASSERT_FALSE(Install({Ext("ext", R"({"console":{},"runtime":{},"tabs":{},"windows":{}})",
                            {{"a.js", listening("a") + focused}, {"b.js", listening("b")}})}));
  const char* requests[] = {
      R"({"method":"kuv.tabs.onCreated.dispatch","params":["ext",{"tab":1}],"id":"1"})",
      R"({"method":"kuv.runtime.onExtensionClick.dispatch","params":["ext"],"id":"2"})",
      R"({"method":"kuv.runtime.sendMessage","params":["ext","hi"],"id":"3"})",
      R"({"method":"kuv.windows.onFocused.dispatch","params":["ext"],"id":"4"})",
  };
  // Each script's console writes its own lines in order; the two scripts' lines may
  // interleave.
  const std::string a_once = "a created, 1\na clicked\na message, hi\na focused\n";
  const std::string b_once = "b created, 1\nb clicked\nb message, hi\n";
  for (int round = 1; round <= 2; ++round) {
    for (const char* request : requests) platform->SendText(request);
    ASSERT_TRUE(WaitForLogCount("a focused\n", round));
    ASSERT_TRUE(WaitForLogCount("b message, hi\n", round));
    std::map<char, std::string> heard;
    const std::string log = Log();
    const std::string prefix = "ext/console: console.log: ";
    for (std::size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at)) {
      at += prefix.size();
      heard[log[at]] += log.substr(at, log.find('\n', at) + 1 - at);
    }
    EXPECT_EQ(heard['a'], round == 1 ? a_once : a_once + a_once) << "round " << round;
    EXPECT_EQ(heard['b'], round == 1 ? b_once : b_once + b_once) << "round " << round;
    ASSERT_FALSE(engine_->ExtensionDisable("ext"));
    ASSERT_FALSE(engine_->ExtensionEnable("ext"));
  }
}

TEST_F(BuiltinModulesInEngineTest, ReloadWithoutThePermissionIsRefused) {
  StartEngine();
  const std::string script = R"(
    console.log("run");
    kuv.runtime.reload().catch(e => console.error(e));
  )";
  ASSERT_FALSE(Install({Ext("ext", R"({"console":{},"runtime":{}})", {{"main.js", script}})}));
  EXPECT_TRUE(WaitForLogCount(
      "ERROR ext/console: console.error: ext/runtime: kuv.runtime.reload: no permission: reload\n",
      1));
  EXPECT_EQ(LogCount("console.log: run\n"), 1u);
}

// A reload the platform asks for just before the engine's end is the engine's work: when
// it gets a thread of the script pool only after the end began, it leaves the engine
// alone.
TEST_F(BuiltinModulesInEngineTest, AReloadThatGetsAThreadAfterDisposeLeavesTheEngineAlone) {
  // How long Dispose waits for the engine's work, which cannot run meanwhile.
  options_.update_timeout = 300ms;
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  ASSERT_FALSE(Install({Ext("ext", kModules, {{"main.js", "console.log('run');"}})}));
  ASSERT_TRUE(WaitForLogCount("console.log: run\n", 1));
  {
    testsupport::PoolBlocker blocker(ScriptWorkerPool());
    ASSERT_TRUE(blocker.AllTaken(20s));
    platform->SendText(R"({"method":"kuv.runtime.reload","params":["ext"]})");
    // One platform connection's requests are handled in order: once this one is
    // answered, the reload waits for a thread.
    platform->SendText(R"({"method":"kuv.runtime.getPlatformInfo","params":["ext"],"id":"p"})");
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
      const auto message = platform->WaitForMessage(200ms);
      answered = message && message->find(R"("id":"p")") != std::string::npos;
    }
    ASSERT_TRUE(answered);
    engine_->Dispose();
  }
  // The pool runs what waited; a reload that reached the disposed engine would log that
  // it found no extension.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(LogCount("failed to reload"), 0u) << Log();
  EXPECT_EQ(LogCount("console.log: run\n"), 1u);
}

// What runs of scripts that have ended may leave behind, counted once the engine has
// collected its garbage and the platform has answered every forwarded call.
struct Leftovers {
  std::ptrdiff_t records = 0;
  std::ptrdiff_t cells = 0;
  std::ptrdiff_t handlers = 0;
};

TEST_F(BuiltinModulesInEngineTest, EndedRunsOfScriptsLeaveNothingBehind) {
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  platform->SetEcho(testsupport::PlatformEcho::kAnswer);
  const std::string script = R"(
    kuv.runtime.onDisable.addListener(() => {});
    kuv.runtime.onMessage.addListener((from, message) => {
      if (message === "reload") kuv.runtime.reload();
    });
    setInterval(() => {}, 1000);
    kuv.tabs.get(1).then(() => {}, () => {});
    console.log("run");
  )";
  ASSERT_FALSE(Install({Ext(
      "ext",
      R"({"console":{},"timers":{},"runtime":{"permissions":["reload"]},"tabs":{"permissions":["*"]}})",
      {{"main.js", script}})}));
  ASSERT_TRUE(WaitForLogCount("console.log: run\n", 1));

  auto measure = [&] {
    EXPECT_TRUE(WaitUntil([&] { return engine_->rpc()->Stats().waiting_requests == 0; }));
    jsengine::internal::CollectGarbageEverywhere();
    return Leftovers{static_cast<std::ptrdiff_t>(jsengine::internal::LiveHostFunctionRecordCount()),
                     static_cast<std::ptrdiff_t>(jsengine::internal::LiveCellCount()),
                     static_cast<std::ptrdiff_t>(engine_->rpc()->Stats().registered_handlers)};
  };
  struct Case {
    const char* name;
    std::function<void()> cycle;
  };
  const Case cases[] = {
      {"disable and enable",
       [&] {
         ASSERT_FALSE(engine_->ExtensionDisable("ext"));
         ASSERT_FALSE(engine_->ExtensionEnable("ext"));
       }},
      {"reload by the script",
       [&] {
         const size_t runs = LogCount("console.log: run\n");
         platform->SendText(
             R"({"method":"kuv.runtime.onMessage.dispatch","params":["ext",{"extension":"x"},"reload"]})");
         ASSERT_TRUE(WaitForLogCount("console.log: run\n", runs + 1));
       }},
  };
  // A run still winding down may hold a few records and cells for a moment, however many
  // runs came before it; a leak of even one per run leaves kCycles more, well past that.
  constexpr int kCycles = 30;
  constexpr std::ptrdiff_t kWindingDown = 4;
  static_assert(kWindingDown * 2 < kCycles);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.cycle();
    const Leftovers before = measure();
    for (int i = 0; i < kCycles; ++i) c.cycle();
    const Leftovers after = measure();
    EXPECT_LE(after.records - before.records, kWindingDown);
    EXPECT_LE(after.cells - before.cells, kWindingDown);
    EXPECT_EQ(after.handlers, before.handlers);
  }
}

// A script that fails at start after asking for answers: the answers that come after it
// has gone are dropped with it, as a stopped script's are, and log no failure of theirs.
TEST_F(BuiltinModulesInEngineTest, AnswersForAScriptThatFailedAtStartAreDroppedQuietly) {
  StartEngine();
  // The first call's answer asks the engine, whose lock the install holds until the
  // script has gone; the calls after it wait behind it in the script's queue.
  const std::string script = R"(
    kuv.runtime.getManifest();
    for (let i = 0; i < 200; ++i) kuv.runtime.getPlatformInfo();
    throw new Error("boom");
  )";
  ASSERT_FALSE(Install({Ext("ext", kModules, {{"main.js", script}})}));
  ASSERT_TRUE(WaitForLogCount("pending calls of the stopped script\n", 1)) << Log();
  EXPECT_EQ(LogCount("getManifest"), 0u) << Log();
  EXPECT_EQ(LogCount("getPlatformInfo"), 0u) << Log();
}

}  // namespace
}  // namespace kuv::enginetest
