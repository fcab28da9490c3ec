// The built-in modules in extensions run by the engine: scripts that log, set timers,
// ask the engine about themselves and reload themselves while the engine's lock may
// be held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kuv/engine/engine_fixture.h"
#include "kuv/modules/builtin_modules.h"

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

}  // namespace
}  // namespace kuv::enginetest
