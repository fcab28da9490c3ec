// The engine's life and its extensions' scripts: enable, disable, reload, failing
// scripts, runaway scripts and disposal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "jsengine/jsengine.h"
#include "kuv/api/errors.h"
#include "kuv/engine/engine_fixture.h"
#include "kuv/engine/extension.h"
#include "util/file.h"

namespace kuv::enginetest {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// Each line it reports marks a different stage: "run" while the script is being evaluated,
// "enabled" and "disabled" when those events reach it. Tests count each stage in the log, where
// lines carry the extension id. With alpha present and beta absent the first line reads "run
// object undefined".
constexpr char kLifecycleScript[] = R"(
kuv.runtime.report("run " + typeof kuv.alpha + " " + typeof kuv.beta);
kuv.runtime.onEnable.addListener(() => kuv.runtime.report("enabled"));
kuv.runtime.onDisable.addListener(() => kuv.runtime.report("disabled"));
)";

// Follows one extension through install, disable, enable and reload. The log counts are running
// totals, so each step is checked by how far it moves them.
TEST_F(EngineTest, EnableDisableAndReloadRunTheScriptsAndSaveTheState) {
  StartEngine();
  ASSERT_TRUE(Install({Ext("ext", R"({"runtime":{},"alpha":{},"beta":{"optional":true}})",
                           {{"main.js", kLifecycleScript}})})
                  .ok());
  // Required modules are installed; the optional one is not listed, so it is absent.
  EXPECT_EQ(log_->Count("ext: run object undefined"), 1u);
  // The listener is added while the script runs, so this count also shows that the enable event is
  // sent after the run, not before it.
  EXPECT_EQ(log_->Count("ext: enabled"), 1u);
  // An extension without an error answers with this fixed text, not with an empty result or a
  // failure.
  EXPECT_EQ(*engine_->ExtensionGetError("ext"), "No error");

  ASSERT_TRUE(engine_->ExtensionDisable("ext").ok());
  EXPECT_EQ(log_->Count("ext: disabled"), 1u);
  EXPECT_FALSE(engine_->ExtensionGetState("ext")->enabled);
  // The line above asks the engine's memory, this one the library as read back, so both must agree
  // after a disable.
  EXPECT_FALSE(FindEntry(ReadLibrary(), "ext")->state.enabled);
  // Disabling again has nothing to unload.
  ASSERT_TRUE(engine_->ExtensionDisable("ext").ok());
  EXPECT_EQ(log_->Count("ext: disabled"), 1u);

  ASSERT_TRUE(engine_->ExtensionEnable("ext").ok());
  EXPECT_EQ(log_->Count("ext: run object undefined"), 2u);
  EXPECT_TRUE(FindEntry(ReadLibrary(), "ext")->state.enabled);
  // Enabling an enabled extension loads nothing again.
  ASSERT_TRUE(engine_->ExtensionEnable("ext").ok());
  EXPECT_EQ(log_->Count("ext: run object undefined"), 2u);

  // A reload of an enabled extension is a full unload and load: "disabled" goes from 1 to 2, "run"
  // from 2 to 3 and "enabled" from 2 to 3.
  ASSERT_TRUE(engine_->ExtensionReload("ext").ok());
  EXPECT_EQ(log_->Count("ext: disabled"), 2u);
  EXPECT_EQ(log_->Count("ext: run object undefined"), 3u);
  EXPECT_EQ(log_->Count("ext: enabled"), 3u);

  for (const auto& call : {"control.kuv.engine.create", "control.kuv.engine.initialize",
                           "control.kuv.engine.reload.end", "control.kuv.extension.create"}) {
    EXPECT_FALSE(analytics_->EventsNamed(call).empty()) << call;
  }
}

// Scripts load in the order given, so main.js has already run when bad.js throws. The extension is
// then taken down as a whole instead of staying half loaded.
TEST_F(EngineTest, AFailingSecondScriptUnloadsTheFirstAndSetsTheError) {
  StartEngine();
  // The platform has to be connected before the enable below, because the notice checked at the
  // end is sent during it.
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  ASSERT_TRUE(Install({Ext("ext", R"({"runtime":{}})",
                           {{"main.js", kLifecycleScript}, {"bad.js", "throw new Error('boom');"}},
                           /*enabled=*/false)})
                  .ok());

  // The extension was installed disabled, so this call is the first to run the scripts and the
  // failure comes back as its return value.
  const util::Error err = engine_->ExtensionEnable("ext");
  EXPECT_THAT(err.Message(), StartsWith("failed to load bad.js: failed to run: "));
  EXPECT_THAT(err.Message(), HasSubstr("boom"));
  EXPECT_EQ(log_->Count("ext: disabled"), 1u);
  // The enable event waits until every script has loaded. main.js therefore hears onDisable
  // without ever having heard onEnable.
  EXPECT_EQ(log_->Count("ext: enabled"), 0u);
  const ExtensionState state = *engine_->ExtensionGetState("ext");
  EXPECT_FALSE(state.enabled);
  EXPECT_TRUE(state.has_error);
  // The stored error is the very text the failed operation returned, so either may be shown to a
  // user.
  EXPECT_EQ(*engine_->ExtensionGetError("ext"), err.Message());

  // The first script's onDisable reached the platform as a notice.
  bool notice = false;
  // Other messages may come before the notice, so they are read and dropped until it turns up. The
  // two seconds apply to each wait, and an empty answer ends the loop.
  while (auto message = platform->WaitForJSON(2s)) {
    if (message->Find("method") &&
        message->Find("method")->AsString() == "kuv.runtime.onDisable.dispatch") {
      notice = true;
      break;
    }
  }
  EXPECT_TRUE(notice);
}

// A script that fails at start: the log line names the extension, as every other line
// about one extension does.
TEST_F(EngineTest, AFailureAtStartNamesTheExtensionInTheLog) {
  StartEngine();
  // Install succeeds although the script throws: the failure belongs to the extension and is found
  // in the log and in its error.
  ASSERT_TRUE(
      Install({Ext("ext", R"({"runtime":{}})", {{"main.js", "throw new Error('boom');"}})}).ok());
  EXPECT_THAT(Log(), HasSubstr(" ERROR extension ext: failed to load main.js: failed to run: v8: "
                               "failed to run script: main.js:1:0 Uncaught Error: boom\n"));
}

// An error of megabytes (a script may throw one) is kept cut, with the count of what was
// left out: the error route, the operation's answer and the analytics records stay small.
TEST_F(EngineTest, AHugeErrorIsKeptCut) {
  StartEngine();
  // Must equal the repeat count 5e6 in the script below, since the check on the left-out bytes is
  // worked out from it.
  constexpr size_t kThrown = 5'000'000;
  constexpr size_t kMost = 20 * 1024;
  ASSERT_TRUE(
      Install({Ext("ext", R"({"runtime":{}})", {{"main.js", "throw new Error('x'.repeat(5e6));"}})})
          .ok());
  const std::string prefix =
      "failed to load main.js: failed to run: v8: failed to run script: main.js:1:0 Uncaught "
      "Error: xxx";
  const util::Result<std::string> at_start = engine_->ExtensionGetError("ext");
  ASSERT_TRUE(at_start.ok());
  EXPECT_LT(at_start->size(), kMost);
  EXPECT_THAT(*at_start, StartsWith(prefix));
  // MatchesRegex has to match the whole string, so the byte count must be the very end of the
  // message.
  EXPECT_THAT(*at_start, testing::MatchesRegex(".*x\\.\\.\\. \\([0-9]+ bytes more\\)"));
  // The number after the last parenthesis is parsed up to the space. Fewer than 20480 bytes were
  // kept of a text longer than 5000000, so more than 4979520 must be reported as left out.
  EXPECT_GT(std::stoul(at_start->substr(at_start->rfind('(') + 1)), kThrown - kMost);

  // The first error was met while installing. This one comes back through the enable call, which
  // must cut it in the same way.
  const util::Error enabled = engine_->ExtensionEnable("ext");
  EXPECT_LT(enabled.Message().size(), kMost);
  EXPECT_THAT(enabled.Message(), StartsWith(prefix));
  EXPECT_EQ(*engine_->ExtensionGetError("ext"), enabled.Message());
  for (const char* event : {"control.kuv.extension.error", "control.kuv.extension.set_error"}) {
    for (const auto& call : analytics_->EventsNamed(event)) {
      // A record need not carry an error, so the property is looked up before its size is checked.
      const auto error = call.properties.find("error");
      if (error != call.properties.end()) {
        EXPECT_LT(error->second.AsString().size(), kMost);
      }
    }
  }
}

// One way for a script to fail before it runs, with the message it must give. Cases are filled in
// by position, so a new field belongs at the end with a default, or the existing cases shift.
struct ScriptFailureCase {
  std::string name;
  std::string modules_json;
  std::vector<std::pair<std::string, std::string>> scripts;
  std::vector<std::string> extra_entries;
  std::string expected_prefix;
  std::string expected_end = "";
  // Makes main.js a sparse file one byte past the isolate's heap limit.
  bool past_heap_limit = false;
};

// GoogleTest finds this by argument type and prints the case's name instead of a dump of its
// bytes. It has to stay in the same namespace as the struct.
void PrintTo(const ScriptFailureCase& c, std::ostream* os) { *os << c.name; }

// EngineTest is already a fixture, so only the parameter interface is added to it.
class ScriptFailureTest : public EngineTest,
                          public testing::WithParamInterface<ScriptFailureCase> {};

// Each case must stop at its own step, reading, compiling or loading a module, with no line of the
// script having run.
TEST_P(ScriptFailureTest, FailsWithItsStepAndRunsNothing) {
  const ScriptFailureCase& c = GetParam();
  StartEngine();
  // The file outside the extension's folder really exists and would report "escaped". The case
  // that points at it can therefore fail only because the path is refused, not because nothing is
  // there.
  dir_.WriteFile("extensions/other/evil.js", "kuv.runtime.report('escaped');");
  ASSERT_TRUE(Install({WithEntries(Ext("ext", c.modules_json, c.scripts, /*enabled=*/false),
                                   c.extra_entries)})
                  .ok());
  if (c.past_heap_limit) {
    // truncate also lengthens a file: the script's text stays at the front and the rest reads as
    // zero bytes without filling the disk. This comes before the enable, which is what reads the
    // file. The expected message is built from kScriptHeapLimit, so the option must hold the same
    // value.
    ASSERT_EQ(::truncate(dir_.Join("extensions/ext/main.js").c_str(),
                         static_cast<off_t>(options_.script_heap_limit + 1)),
              0);
  }
  const util::Error err = engine_->ExtensionEnable("ext");
  // Only the start and the end are compared, because the middle can hold a full path that differs
  // from run to run.
  EXPECT_THAT(err.Message(), StartsWith(c.expected_prefix));
  EXPECT_THAT(err.Message(), EndsWith(c.expected_end));
  EXPECT_EQ(log_->Count("ext: escaped"), 0u);
  // Several cases put a report of "ran" first in main.js, so even a partly executed script would
  // show here.
  EXPECT_EQ(log_->Count("ext: ran"), 0u);
  EXPECT_TRUE(engine_->ExtensionGetState("ext")->has_error);
}

// The cases follow the order of loading. /etc/passwd is a file that normally exists, so failing at
// open shows that the path was looked up below the extension's folder. The syntax error stands
// after a valid statement, because V8 rejects the whole source before running any of it. The case
// names become test names and must be unique, without spaces.
INSTANTIATE_TEST_SUITE_P(
    Steps, ScriptFailureTest,
    testing::Values(
        ScriptFailureCase{"LeavesTheFolder",
                          R"({"runtime":{}})",
                          {},
                          {"../other/evil.js"},
                          "failed to load ../other/evil.js: failed to read file: open "},
        ScriptFailureCase{"AbsolutePathStaysInside",
                          R"({"runtime":{}})",
                          {},
                          {"/etc/passwd"},
                          "failed to load /etc/passwd: failed to read file: open "},
        ScriptFailureCase{"SyntaxError",
                          R"({"runtime":{}})",
                          {{"main.js", "kuv.runtime.report('ran'); function ("}},
                          {},
                          "failed to load main.js: failed to compile: v8: failed to compile script "
                          "with origin: main.js:1:"},
        // Its source could never fit the isolate: refused unread, not held in memory.
        ScriptFailureCase{
            "LargerThanTheHeapLimit",
            R"({"runtime":{}})",
            {{"main.js", "kuv.runtime.report('ran'); //"}},
            {},
            "failed to load main.js: failed to read file: read ",
            "main.js: file is larger than " + std::to_string(kScriptHeapLimit) + " bytes",
            /*past_heap_limit=*/true},
        ScriptFailureCase{"UnknownRequiredModule",
                          R"({"runtime":{},"gamma":{}})",
                          {{"main.js", "kuv.runtime.report('ran');"}},
                          {},
                          "failed to load main.js: failed to load module gamma: module is not "
                          "installed"}),
    [](const auto& info) { return info.param.name; });

// A top-level var becomes a property of the script's global object, so b.js would see "string"
// here if the two scripts shared one.
TEST_F(EngineTest, TwoScriptsHaveTheirOwnGlobalsAndModuleInstances) {
  StartEngine();
  ASSERT_TRUE(Install({Ext("ext", R"({"runtime":{}})",
                           {{"a.js", "var shared = 'a'; kuv.runtime.report('a');"},
                            {"b.js", "kuv.runtime.report('b sees ' + typeof shared);"}})})
                  .ok());
  EXPECT_EQ(log_->Count("ext: b sees undefined"), 1u);
  // One load for each script: the runtime module is set up anew for b.js, not handed over from
  // a.js.
  EXPECT_EQ(log_->Count("ext: load runtime"), 2u);
}

// The loop never ends by itself, so Dispose has to interrupt it. Waiting for the reload to finish
// first would wait forever.
TEST_F(EngineTest, ARunawayScriptDoesNotKeepDisposeWaiting) {
  StartEngine();
  // Reload holds the engine's lock while the script loops.
  std::vector<LibraryManifestExtension> entries = {WriteExtension(Ext(
      "loop", R"({"runtime":{}})", {{"main.js", "kuv.runtime.report('looping'); for (;;) {}"}}))};
  // The library is written directly, so that the script first runs in the reload started on
  // another thread and the test itself is not caught in the loop.
  WriteLibrary(entries);
  auto reload = std::async(std::launch::async, [this] { return engine_->Reload(); });
  // Dispose must not start until the script has reported, or it might finish before there is a
  // loop to interrupt.
  ASSERT_TRUE(log_->WaitFor("loop: looping"));

  auto disposed = std::async(std::launch::async, [this] { engine_->Dispose(); });
  ASSERT_EQ(disposed.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(reload.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(reload.get().ok());  // the loop's failure is the extension's, not the reload's
  EXPECT_TRUE(engine_->disposed());
}

// The disable arrives while the enable of the same extension is still inside the script. It must
// end that run, not queue up behind it.
TEST_F(EngineTest, DisablingARunawayExtensionStopsIt) {
  StartEngine();
  // The looping extension is installed disabled so that Install can return; the calm one starts at
  // once and serves as the control.
  ASSERT_TRUE(Install({Ext("loop", R"({"runtime":{}})",
                           {{"main.js", "kuv.runtime.report('looping'); for (;;) {}"}},
                           /*enabled=*/false),
                       Ext("calm", R"({"runtime":{}})", {{"main.js", kLifecycleScript}})})
                  .ok());
  auto enable = std::async(std::launch::async, [this] { return engine_->ExtensionEnable("loop"); });
  ASSERT_TRUE(log_->WaitFor("loop: looping"));
  auto disable =
      std::async(std::launch::async, [this] { return engine_->ExtensionDisable("loop"); });
  ASSERT_EQ(enable.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(disable.wait_for(20s), std::future_status::ready);
  // The interrupted enable reports a failed run, while the disable that interrupted it counts as a
  // success.
  EXPECT_THAT(enable.get().Message(), HasSubstr("failed to run: "));
  EXPECT_TRUE(disable.get().ok());
  EXPECT_FALSE(engine_->ExtensionGetState("loop")->enabled);
  // The other extension keeps running and can still be driven.
  ASSERT_TRUE(engine_->ExtensionDisable("calm").ok());
  // This line is written by the script's own listener, so the calm script was still alive after
  // the other one was stopped.
  EXPECT_EQ(log_->Count("calm: disabled"), 1u);
}

// The callback may start spinning before the enable that ran its script has returned:
// nothing after the run may wait for the isolate, or the install itself never ends.
TEST_F(EngineTest, ARunawayCallbackOffTheLockDoesNotHoldUpATeardown) {
  StartEngine();
  // The loop sits in a callback handed to later, so the script itself returns and its load
  // succeeds. The spinning then happens outside any engine operation.
  const char* spin = "kuv.runtime.later(() => { kuv.runtime.report('spinning'); for (;;) {} });";
  ASSERT_TRUE(Install({Ext("a", R"({"runtime":{}})", {{"main.js", spin}}),
                       Ext("b", R"({"runtime":{}})", {{"main.js", spin}})})
                  .ok());
  // Both callbacks must be spinning before the teardown begins: a is stopped by the disable, b is
  // still busy when Dispose comes.
  ASSERT_TRUE(log_->WaitFor("a: spinning"));
  ASSERT_TRUE(log_->WaitFor("b: spinning"));
  // Unloading the scripts needs the isolate the callback keeps busy.
  auto disable = std::async(std::launch::async, [this] { return engine_->ExtensionDisable("a"); });
  ASSERT_EQ(disable.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(disable.get().ok());
  auto disposed = std::async(std::launch::async, [this] { engine_->Dispose(); });
  ASSERT_EQ(disposed.wait_for(20s), std::future_status::ready);
}

// A second Dispose is allowed and does not repeat the teardown, while later calls are turned down
// with an error.
TEST_F(EngineTest, DisposeRunsOnceAndEndsTheLifecycle) {
  StartEngine();
  ASSERT_TRUE(Install({Ext("ext", R"({"runtime":{}})", {{"main.js", kLifecycleScript}})}).ok());
  engine_->Dispose();
  // Dispose unloads running extensions in the ordinary way, so their scripts still get to hear
  // onDisable.
  EXPECT_EQ(log_->Count("ext: disabled"), 1u);
  EXPECT_EQ(log_->Count("dispose loader runtime"), 1u);
  engine_->Dispose();
  EXPECT_EQ(log_->Count("dispose loader runtime"), 1u);
  EXPECT_EQ(engine_->Reload().Message(), "reload while disposed");
  EXPECT_EQ(engine_->Initialize(router_->root()).Message(), "initialized while disposed");
  // Unlike Reload and Initialize, this gives no message about disposal: the extension is simply no
  // longer found.
  EXPECT_TRUE(util::Is(engine_->ExtensionEnable("ext"), ErrNotFound));
  // Two events are recorded over the two calls, although the loader was disposed of only once.
  EXPECT_EQ(analytics_->EventsNamed("control.kuv.engine.dispose").size(), 2u);
}

// Dispose must also cope with an engine that was built but never given a router, and it leaves the
// folders in place.
TEST_F(EngineTest, DisposeWithoutInitializeCompletes) {
  auto engine = NewEngine(MakeConfig(), Services{logger_, session_}, options_);
  ASSERT_TRUE(engine.ok());
  (*engine)->Dispose();
  EXPECT_TRUE((*engine)->disposed());
  EXPECT_TRUE(util::PathExists(dir_.Join("extensions")));
  EXPECT_TRUE(util::PathExists(dir_.Join("tmp")));
}

TEST_F(EngineTest, NewEngineFailsWhenItsFolderCannotBeMade) {
  // A plain file in the place of a parent folder makes creating the folder fail whatever the
  // user's rights, which removing permissions would not do for root.
  dir_.WriteFile("blocker", "a file where a folder should be");
  Config config = MakeConfig();
  config.directory_extensions = dir_.Join("blocker/extensions");
  auto engine = NewEngine(config, Services{logger_, session_}, options_);
  ASSERT_FALSE(engine.ok());
  EXPECT_THAT(engine.error().Message(),
              StartsWith("failed to create extension directory " + config.directory_extensions));
  // The failure is recorded in analytics even though the caller never receives an engine.
  EXPECT_EQ(analytics_->EventsNamed("control.kuv.engine.error").size(), 1u);
}

TEST_F(EngineTest, AScriptEngineStartedByTheProcessIsLeftRunning) {
  // Set before StartEngine so that the engine is built with it.
  options_.manage_script_engine = true;
  StartEngine();
  ASSERT_TRUE(
      Install({Ext("ext", R"({"runtime":{}})", {{"main.js", "kuv.runtime.report('run');"}})}).ok());
  engine_->Dispose();
  // V8 cannot be started again in a process once it has been disposed of, so shutting it down here
  // would also break whatever uses it later.
  EXPECT_TRUE(jsengine::IsInitialized());
  // Making a new isolate shows that the script engine still works, beyond what its flag says.
  auto isolate = jsengine::NewIsolate();
  ASSERT_TRUE(isolate.ok());
  (*isolate)->Dispose();
}

// Sixteen letters give four bits each, so 32 letters can hold 128 bits. If they are drawn evenly,
// two equal ids in the last check are practically impossible.
TEST(EngineRandomID, IsMadeOfTheSixteenLetters) {
  for (size_t length : {16u, 32u}) {
    auto id = Engine::RandomID(length);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->size(), length);
    EXPECT_EQ(id->find_first_not_of("abcdefghijklmnop"), std::string::npos) << *id;
  }
  EXPECT_NE(*Engine::RandomID(32), *Engine::RandomID(32));
}

// Follows the extension's analytics session from creation, through an error and its clearing, to
// the end at disposal.
TEST_F(EngineTest, TheExtensionReportsItsLifeOnItsOwnSession) {
  StartEngine();
  ASSERT_TRUE(Install({Ext("ext", R"({"runtime":{}})",
                           {{"main.js",
                             "kuv.runtime.onInstall.addListener(() => "
                             "kuv.runtime.report('installed'));"},
                            {"bad.js", "throw 1;"}},
                           /*enabled=*/false)})
                  .ok());
  const auto sessions = analytics_->SessionsNamed("control.kuv.extension.session");
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions[0].properties.at("id").AsString(), "ext");
  const auto created = analytics_->EventsNamed("control.kuv.extension.create");
  ASSERT_EQ(created.size(), 1u);
  // The create event hangs under the extension's own session, which is how its records can be told
  // from those of others.
  EXPECT_EQ(created[0].parent_session_id, sessions[0].session_id);
  for (const char* property :
       {"modules", "permission", "manifest", "name", "version", "id", "install_path",
        "has_public_key", "enabled", "has_error", "is_external", "time_installed"}) {
    EXPECT_TRUE(created[0].properties.contains(property)) << property;
  }

  // bad.js throws a plain number, not an Error object, and that must still come back as an error.
  const util::Error err = engine_->ExtensionEnable("ext");
  ASSERT_TRUE(err);
  const auto set_error = analytics_->EventsNamed("control.kuv.extension.set_error");
  ASSERT_FALSE(set_error.empty());
  // The newest record is compared, since earlier ones may be there too.
  EXPECT_EQ(set_error.back().properties.at("error").AsString(), err.Message());

  // Without the failing script the reload clears the error; installing then tells the
  // running script.
  WriteExtension(Ext("ext", R"({"runtime":{}})",
                     {{"main.js",
                       "kuv.runtime.onInstall.addListener(() => "
                       "kuv.runtime.report('installed'));"}}));
  // The reload picks up the rewritten files, so bad.js is gone and main.js runs although the last
  // enable failed.
  ASSERT_TRUE(engine_->ExtensionReload("ext").ok());
  EXPECT_EQ(*engine_->ExtensionGetError("ext"), "No error");
  {
    // The extension is reached directly here, not through an engine operation, so the test takes
    // the lock itself. The inner block releases it before Dispose is called.
    Engine::Lock lock = engine_->AcquireLock();
    engine_->extensions().at("ext")->Install();
  }
  // Exactly one: neither the install of the disabled extension nor the failed enable had told a
  // script.
  EXPECT_EQ(log_->Count("ext: installed"), 1u);
  // The session ends with the extension.
  engine_->Dispose();
  bool ended = false;
  // The sessions are fetched again because the list above was taken before the disposal. The match
  // is by session id, so another session's end does not count.
  for (const auto& call : analytics_->SessionsNamed("control.kuv.extension.session")) {
    ended = ended || (call.session_id == sessions[0].session_id && call.ended);
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kuv::enginetest
