#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kuv/modules/builtin_console_mod.h"
#include "module_fixture.h"

namespace kuv {
namespace {

using ConsoleModuleTest = BuiltinModuleTest;

TEST_F(ConsoleModuleTest, EachFunctionLogsAtItsLevelAndNotifiesThePlatform) {
  Load("console");
  struct Case {
    const char* call;
    const char* line;
    const char* notice;
  };
  const Case cases[] = {
      {R"(console.log("hi", 3, {a: "<"}, [1, "x"]))",
       "INFO  ext/console: console.log: hi, 3, [object Object], 1,x\n",
       R"({"method":"console.log","params":["ext","hi",3,{"a":"\u003c"},[1,"x"]]})"},
      {"console.log()", "INFO  ext/console: console.log:\n",
       R"({"method":"console.log","params":["ext"]})"},
      // What JSON has no form for still reaches the platform, as null.
      {R"(console.info(undefined, null, () => 1, Symbol.iterator.description))",
       "INFO  ext/console: console.info: undefined, null, () => 1, Symbol.iterator\n",
       R"({"method":"console.info","params":["ext",null,null,null,"Symbol.iterator"]})"},
      {"console.debug(1.5, true)", "INFO  ext/console: console.debug: 1.5, true\n",
       R"({"method":"console.debug","params":["ext",1.5,true]})"},
      {R"(console.warn("careful"))", "WARN  ext/console: console.warn: careful\n",
       R"({"method":"console.warn","params":["ext","careful"]})"},
      {R"(console.error("  padded  "))", "ERROR ext/console: console.error:   padded\n",
       R"({"method":"console.error","params":["ext","  padded  "]})"},
      {R"(kuv.console.trace("t"))", "INFO  ext/console: console.trace: t\n",
       R"({"method":"console.trace","params":["ext","t"]})"},
      {"console.clear()", "INFO  ext/console: console.clear:\n",
       R"({"method":"console.clear","params":["ext"]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(c.call), "undefined") << c.call;
    EXPECT_EQ(client_->WaitForMessage(5s), c.notice) << c.call;
    EXPECT_TRUE(WaitForLog(c.line)) << c.call;
  }
  EXPECT_EQ(Eval("console === kuv.console && console.log === kuv.console.log"), "true");
  EXPECT_EQ(Eval("Object.keys(console)"),
            R"(["log","info","debug","warn","error","trace","clear"])");
}

TEST_F(ConsoleModuleTest, ArgumentsWithoutTextOrJSONThrowAndSendNothing) {
  Load("console");
  struct Case {
    const char* call;
    const char* thrown;
  };
  const Case cases[] = {
      {"console.log(Symbol('s'))",
       "ext/console: console.log: failed to convert v8 parameters to strings: convert 0: v8: "
       "failed to convert value to string: test.js:1:"},
      {"console.warn(1, 2n)",
       "ext/console: console.warn: failed to convert arguments to json: "
       "failed to convert v8 parameters to native objects: 1: "},
      {"var c = {}; c.c = c; console.error(c)",
       "ext/console: console.error: failed to convert arguments to json: "},
  };
  for (const Case& c : cases) {
    const std::string result =
        Eval(std::string("try { ") + c.call + "; 'no throw' } catch (e) { e.message }");
    EXPECT_THAT(result, testing::HasSubstr(c.thrown)) << c.call;
    EXPECT_EQ(LogCount(std::string("ERROR ") + c.thrown), 1u) << Log();
  }
  EXPECT_TRUE(client_->ReceivedNothingFor(200ms));
}

TEST_F(ConsoleModuleTest, PlatformCallsAreLoggedAndPassedOnWithoutAnswer) {
  Load("console");
  client_->SendText(
      R"({"method":"console.log","params":["ext","hi",3,1e2,{"b":[true]}],"id":"7"})");
  EXPECT_TRUE(WaitForLog(R"(INFO  ext/console: console.log: "hi", 3, 1e2, {"b":[true]})"
                         "\n"));
  EXPECT_EQ(client_->WaitForMessage(5s),
            R"({"method":"console.log","params":["ext","hi",3,1e2,{"b":[true]}]})");
  client_->SendText(R"({"method":"console.error","params":["ext"]})");
  EXPECT_TRUE(WaitForLog("ERROR ext/console: console.error:\n"));
  EXPECT_EQ(client_->WaitForMessage(5s), R"({"method":"console.error","params":["ext"]})");
  // No reply to the request with an id.
  EXPECT_TRUE(client_->ReceivedNothingFor(200ms));
}

TEST_F(ConsoleModuleTest, UnloadTakesTheObjectsAndTheHandlersAway) {
  auto console = Load("console");
  Eval("var kept = console.log;");
  Unload(console);
  EXPECT_EQ(Eval("[typeof console, typeof kuv.console, kept('x')]"),
            R"(["undefined","undefined",null])");
  client_->SendText(R"({"method":"console.log","params":["ext","gone"],"id":"9"})");
  EXPECT_TRUE(WaitForLog("no listener for receiver [ext]"));
  EXPECT_EQ(LogCount("gone"), 0u) << Log();
  EXPECT_TRUE(client_->ReceivedNothingFor(100ms));
}

TEST_F(ConsoleModuleTest, LoaderDeclaresNoPermissions) {
  auto loader = NewLoader("console");
  const ModuleManifest& manifest = loader->GetManifest();
  EXPECT_EQ(manifest.manifest_version, "mod-v1");
  EXPECT_EQ(manifest.name, "Console");
  EXPECT_EQ(manifest.version, "1.0.1");
  EXPECT_EQ(manifest.description, "Provides access to console");
  EXPECT_EQ(manifest.author, "KUV");
  EXPECT_TRUE(manifest.permissions.empty());
  EXPECT_TRUE(loader->GetPermissions().empty());
  EXPECT_EQ(loader->GetState(), ModuleState{.id = "console"});
}

}  // namespace
}  // namespace kuv
