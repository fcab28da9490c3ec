/*
 * Drives the runtime module from both of its sides: a script calls `kuv.runtime` and awaits
 * promises, while the platform client sends requests and dispatches over RPC. Both paths end at
 * the same fake engine, so the cases compare what the script sees, what the client receives, what
 * is logged and how often the engine is called. A script's failures carry an "ext/runtime:
 * <method>: " prefix, while the platform gets the bare text in an error frame. Work handed to
 * tasks finishes later than the call that started it, so results are polled for, and silence is
 * checked by a short wait for no frame.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "kuv/api/errors.h"
#include "kuv/engine/posted_work.h"
#include "kuv/modules/builtin_runtime_mod.h"
#include "module_fixture.h"
#include "support/pool_blocker.h"
#include "util/worker_pool.h"

namespace kuv {
namespace {

using testing::_;
using testing::HasSubstr;
using testing::Invoke;
using testing::Return;

// Adds to the module fixture a way to await a script's promise and a record of engine calls made
// on the wrong thread. The wait works by polling from the test's thread, which also counts as the
// script's thread.
class RuntimeModuleTest : public BuiltinModuleTest {
 protected:
  // Runs `call` (a promise) and waits for how it settled: {"resolved": v} or
  // {"rejected": e}.
  std::string Settle(const TestScript& script, const std::string& call) {
    // Each call resets the global `settled`, so results must be awaited one at a time per script.
    // An undefined value is turned into the string 'undefined' because JSON drops undefined
    // properties: without that, {resolved: undefined} would read as {}.
    Eval(script, "var settled = 'pending'; (" + call +
                     ").then(v => { settled = {resolved: v === undefined ? 'undefined' : v}; }, "
                     "e => { settled = {rejected: e}; });");
    std::string last;
    // Keeps the latest reading. If the promise never settles, the wait gives up and "pending" is
    // returned, so the caller's comparison fails and shows why.
    WaitUntil([&] { return (last = Eval(script, "settled")) != "\"pending\""; });
    return last;
  }
  std::string Settle(const std::string& call) { return Settle(script_, call); }

  // The engine's thread check: every engine call must come from a task, never from the
  // script's own thread (here the test's).
  void ExpectEngineCallsOffTheScriptThread() {
    // Taken on the calling thread, so this method has to be called from the test's own thread, the
    // one that runs Eval.
    const std::thread::id script_thread = std::this_thread::get_id();
    // Only ever sets the flag, so one wrong call among many correct ones is still seen at the end
    // of the test.
    const auto check = [this, script_thread] {
      if (std::this_thread::get_id() == script_thread) engine_called_on_script_thread_ = true;
    };
    // These are default actions, not expectations: they demand no number of calls, and a test may
    // still put an EXPECT_CALL on top. Just the manifest, modules and permissions queries carry
    // the check; update checks and reloads do not.
    ON_CALL(engine_, ExtensionGetManifest(_))
        .WillByDefault(Invoke([check](const std::string&) -> util::Result<ExtensionManifest> {
          check();
          ExtensionManifest manifest;
          // The angle brackets show whether a result reaches the script unescaped.
          manifest.name = "<Named>";
          manifest.version = "1.0.0";
          return manifest;
        }));
    ON_CALL(engine_, ExtensionGetModules(_))
        .WillByDefault(
            Invoke([check](const std::string&) -> util::Result<ToggleInfoExtensionModules> {
              check();
              return ToggleInfoExtensionModules{
                  {"tabs", ToggleInfoExtensionModule{.name = "Dashboard tabs", .loaded = true}}};
            }));
    ON_CALL(engine_, ExtensionGetPermissions(_))
        .WillByDefault(Invoke(
            [check](const std::string&) -> util::Result<ToggleInfoExtensionPermissionsAllModules> {
              check();
              return ToggleInfoExtensionPermissionsAllModules{
                  {"runtime", {{"reload", ToggleInfoExtensionPermission{.granted = true}}}}};
            }));
  }

  // Atomic because the engine's methods run on task threads while the test reads it from its own.
  std::atomic<bool> engine_called_on_script_thread_{false};
};

TEST_F(RuntimeModuleTest, ObjectHoldsTheFunctionsThenTheEvents) {
  Load("runtime");
  // Object.keys lists string keys in the order they were added, so this pins both the set and the
  // order: seven functions, then eleven events. Adding, removing or moving a member changes the
  // expected text.
  EXPECT_EQ(Eval("Object.keys(kuv.runtime)"),
            R"(["getManifest","getPlatformInfo","reload","requestUpdateCheck","getModules",)"
            R"("getPermissions","sendMessage","onInstall","onUninstall","onEnable","onDisable",)"
            R"("onUpdateAvailable","onPermissionGrant","onPermissionRevoke","onModuleLoad",)"
            R"("onModuleUnload","onExtensionClick","onMessage"])");
}

TEST_F(RuntimeModuleTest, QueriesAnswerFromTheEngineOnATaskOfTheirOwn) {
  // Installed before the load, so an engine query made while loading would be caught as well.
  ExpectEngineCallsOffTheScriptThread();
  Load("runtime");
  struct Case {
    const char* call;
    const char* settled;
  };
  // Each text is a prefix of the expected result. The manifest's stops after its version, leaving
  // its remaining fields open, and getPlatformInfo(1, 2) shows that surplus arguments are ignored.
  const Case cases[] = {
      {"kuv.runtime.getPlatformInfo(1, 2)", R"({"resolved":{"os":"linux","arch":"x86-64"}})"},
      {"kuv.runtime.getManifest()", R"({"resolved":{"manifest_version":"","version":"1.0.0",)"},
      {"kuv.runtime.getModules()",
       R"({"resolved":{"tabs":{"name":"Dashboard tabs","description":"","optional":false,)"
       R"("loaded":true}}})"},
      {"kuv.runtime.getPermissions()",
       R"({"resolved":{"runtime":{"reload":{"description":"","optional":false,)"
       R"("revoked":false,"granted":true}}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Settle(c.call), testing::StartsWith(c.settled)) << c.call;
  }
  // The prefix above ends before the name, so the name is checked by a call of its own.
  EXPECT_THAT(Settle("kuv.runtime.getManifest()"), HasSubstr(R"("name":"<Named>")"));
  EXPECT_FALSE(engine_called_on_script_thread_);
}

TEST_F(RuntimeModuleTest, EngineFailuresRejectWithThePrefixedTextAndAreLogged) {
  Load("runtime");
  // Only the update query is given an error here. The other three rely on the fake engine's own
  // default, which fails with "not found".
  ON_CALL(engine_, ExtensionGetUpdates(_, _, _)).WillByDefault(Return(util::NewError("offline")));
  struct Case {
    const char* call;
    const char* text;
  };
  const Case cases[] = {
      {"kuv.runtime.getManifest()",
       "ext/runtime: kuv.runtime.getManifest: failed to get manifest: "
       "not found"},
      {"kuv.runtime.getModules()",
       "ext/runtime: kuv.runtime.getModules: failed to get extension modules: not found"},
      {"kuv.runtime.getPermissions()",
       "ext/runtime: kuv.runtime.getPermissions: failed to get extension permissions: not found"},
      {"kuv.runtime.requestUpdateCheck()",
       "ext/runtime: kuv.runtime.requestUpdateCheck: failed to check for updates: offline"},
  };
  // The same text is expected twice: as the promise's rejection and, after "ERROR ", as a log
  // line. The text differs from case to case, so a count of 1 means that this failure was logged
  // exactly once.
  for (const Case& c : cases) {
    EXPECT_EQ(Settle(c.call), std::string(R"({"rejected":")") + c.text + "\"}") << c.call;
    EXPECT_EQ(LogCount(std::string("ERROR ") + c.text + "\n"), 1u) << Log();
  }
}

TEST_F(RuntimeModuleTest, UpdateCheckReportsOnlyAVersionAboveTheInstalledOne) {
  Load("runtime", ManifestWith("runtime"));  // installed version 1.0.0
  struct Case {
    std::vector<ExtensionUpdate> list;
    const char* settled;
  };
  // An empty list, an equal version and a lower one all give no_update. In the last case the list
  // holds 1.0.1 and 2.0.0, and the answer is 1.0.1: the first entry is reported, not the highest.
  const Case cases[] = {
      {{}, R"({"resolved":{"status":"no_update"}})"},
      {{{.version = "1.0.0"}}, R"({"resolved":{"status":"no_update"}})"},
      {{{.version = "0.9.9"}}, R"({"resolved":{"status":"no_update"}})"},
      {{{.version = "1.0.1", .version_name = "One"}, {.version = "2.0.0"}},
       R"({"resolved":{"status":"update_available","details":{"version":"1.0.1",)"
       R"("version_name":"One"}}})"},
  };
  for (const Case& c : cases) {
    // The total of 7 disagrees with the list's length on purpose of the check: the result must
    // follow from the entries alone.
    EXPECT_CALL(engine_, ExtensionGetUpdates("ext", 1, 0))
        .WillOnce(Return(Page<ExtensionUpdate>{.list = c.list, .total = 7}));
    EXPECT_EQ(Settle("kuv.runtime.requestUpdateCheck()"), c.settled);
    // Checks this case's single call now and drops its expectation, so a missing call is reported
    // in the case that caused it. Default actions set with ON_CALL would survive this.
    testing::Mock::VerifyAndClearExpectations(&engine_);
  }
}

// An update check waits for the update server; the script's later calls must not wait
// behind it.
TEST_F(RuntimeModuleTest, AWaitingUpdateCheckHoldsUpNoOtherCallOfTheScript) {
  ExpectEngineCallsOffTheScriptThread();
  Load("runtime");
  std::promise<void> answer;
  // A shared future can be copied, which the mock's action needs of the lambda that captures it; a
  // plain std::future can only be moved.
  const std::shared_future<void> answered = answer.get_future().share();
  EXPECT_CALL(engine_, ExtensionGetUpdates("ext", 1, 0))
      .WillOnce(Invoke(
          [answered](const std::string&, int64_t, int64_t) -> util::Result<Page<ExtensionUpdate>> {
            // Keeps the engine's call, and the thread it runs on, waiting until the test sets the
            // promise below.
            answered.wait();
            return Page<ExtensionUpdate>{};
          }));
  // Stores its result in `checked` rather than going through Settle, which would wait for it and
  // whose `settled` variable is needed by the next call.
  Eval(
      "var checked = 'pending';"
      "kuv.runtime.requestUpdateCheck().then(v => { checked = v.status; });");

  EXPECT_THAT(Settle("kuv.runtime.getManifest()"), testing::StartsWith(R"({"resolved":)"));
  // Still pending after the manifest has arrived, so the later call really did overtake the
  // earlier one.
  EXPECT_EQ(Eval("checked"), R"("pending")");
  answer.set_value();
  EXPECT_TRUE(WaitUntil([&] { return Eval("checked") == R"("no_update")"; }));
}

TEST_F(RuntimeModuleTest, ReloadNeedsThePermissionAndReloadsAfterAnswering) {
  struct Case {
    const char* name;
    ExtensionManifest manifest;
    ToggleLibraryExtensionPermissions granted;
    bool allowed;
  };
  // A permission the manifest requires is held without any grant, and the pattern "*" covers
  // "reload". An optional one counts only when it is also among the grants given at load, and one
  // that is not in the manifest is refused.
  const Case cases[] = {
      {"not asked for", ManifestWith("runtime"), {}, false},
      {"required", ManifestWith("runtime", {"reload"}), {}, true},
      {"required by pattern", ManifestWith("runtime", {"*"}), {}, true},
      {"optional, not granted", ManifestWith("runtime", {}, {"reload"}), {}, false},
      {"optional, granted", ManifestWith("runtime", {}, {"reload"}), {"reload"}, true},
  };
  for (const Case& c : cases) {
    // Manifest and grants are fixed when the module is loaded, so every case needs a fresh script.
    const TestScript script = NewScript("ext");
    Load(script, "runtime", c.manifest, c.granted);
    std::atomic<int> reloads{0};
    // With Times(0) the repeated action is never meant to run; a refused reload that still reached
    // the engine would fail the expectation.
    EXPECT_CALL(engine_, ExtensionReload("ext"))
        .Times(c.allowed ? 1 : 0)
        .WillRepeatedly(Invoke([&](const std::string&) {
          ++reloads;
          return util::Error();
        }));
    const std::string settled = Settle(script, "kuv.runtime.reload()");
    if (c.allowed) {
      EXPECT_EQ(settled, R"({"resolved":"undefined"})") << c.name;
    } else {
      EXPECT_EQ(settled, R"({"rejected":"ext/runtime: kuv.runtime.reload: no permission: reload"})")
          << c.name;
    }
    // The promise may resolve before the engine is called, so an allowed reload has to be waited
    // for. That also keeps `reloads` alive until the action, which holds it by reference, has
    // counted. For a refused case 0 == 0 holds at once, and Times(0) does the checking.
    EXPECT_TRUE(WaitUntil([&] { return reloads == (c.allowed ? 1 : 0); })) << c.name;
    testing::Mock::VerifyAndClearExpectations(&engine_);
  }
  // A reload that fails is logged without the script's prefix; the script was answered.
  const TestScript script = NewScript("ext");
  Load(script, "runtime", ManifestWith("runtime", {"reload"}));
  EXPECT_CALL(engine_, ExtensionReload("ext")).WillOnce(Return(util::NewError("broken")));
  // Resolves although the engine will fail: the script's answer does not depend on the reload's
  // outcome.
  EXPECT_EQ(Settle(script, "kuv.runtime.reload()"), R"({"resolved":"undefined"})");
  EXPECT_TRUE(WaitForLog("ERROR failed to reload: broken\n"));
}

// The reload runs beside the script as the engine's work: one that gets a thread only
// once the engine's disposal has begun leaves the engine alone.
TEST_F(RuntimeModuleTest, AReloadThatStartsAfterTheEngineClosedLeavesItAlone) {
  util::WorkerPool pool(1, 1);
  // Occupies the pool, so that a reload posted to it has to queue.
  auto blocker = std::make_unique<testsupport::PoolBlocker>(pool);
  ASSERT_TRUE(blocker->AllTaken(5s));
  const std::shared_ptr<PostedWork> work = PostedWork::New(pool);
  // Must be set before the load, since the module context takes its copy of this pointer when it
  // is created.
  engine_work_ = work;
  auto runtime = Load("runtime", ManifestWith("runtime", {"reload"}));
  EXPECT_CALL(engine_, ExtensionReload(_)).Times(0);
  // Resolves while the pool is still blocked, which shows that the answer does not wait for the
  // reload to run.
  EXPECT_EQ(Settle("kuv.runtime.reload()"), R"({"resolved":"undefined"})");
  // The engine's disposal begins while the reload waits for a thread.
  work->Close();
  // Frees the pool only after Close. In the reverse order the queued reload could start while the
  // work was still open and call the engine.
  blocker.reset();
  // Once the work has ended no reload can come later, so the Times(0) above covers the whole life
  // of the queued task.
  EXPECT_TRUE(work->WaitEnded(5s));
  // `pool` is local and is destroyed before TearDown runs, so the instance is unloaded here and
  // the fixture's pointer to the work dropped, instead of leaving both to the fixture.
  Unload(runtime);
  engine_work_.reset();
}

TEST_F(RuntimeModuleTest, MessagesReachThePlatformThenTheListeners) {
  Load("runtime");
  Eval(
      "var got = []; kuv.runtime.onMessage.addListener((from, message) => "
      "got.push([from, message]));");
  struct Case {
    const char* call;
    const char* notice_message;
    const char* received;
  };
  const Case cases[] = {
      // Only the first argument is the message.
      {R"(kuv.runtime.sendMessage({a: "<"}, "ignored"))", R"({"a":"\u003c"})",
       R"([{"extension":"ext"},{"a":"<"}])"},
      // What JSON has no form for is sent as null, and still sent.
      {"kuv.runtime.sendMessage(undefined)", "null", R"([{"extension":"ext"},null])"},
      {"kuv.runtime.sendMessage(() => 1)", "null", R"([{"extension":"ext"},null])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Settle(c.call), R"({"resolved":"undefined"})") << c.call;
    EXPECT_EQ(client_->WaitForMessage(5s),
              std::string(R"({"method":"kuv.runtime.onMessage.dispatch","params":["ext",)"
                          R"({"extension":"ext"},)") +
                  c.notice_message + "]}")
        << c.call;
    // pop() removes what it reads, so each case sees only its own message. There is no wait: the
    // listener must have run by the time the promise has settled and the notice has arrived.
    EXPECT_EQ(Eval("got.pop()"), c.received) << c.call;
  }
  EXPECT_EQ(Settle("kuv.runtime.sendMessage()"),
            R"({"rejected":"ext/runtime: kuv.runtime.sendMessage: not enough arguments"})");
  // A BigInt makes JSON conversion throw, unlike undefined or a function, so this call is rejected
  // instead of sending null.
  EXPECT_THAT(Settle("kuv.runtime.sendMessage(1n)"),
              HasSubstr("kuv.runtime.sendMessage: failed to convert message: "));
  // Neither rejected call may have sent a notice.
  EXPECT_TRUE(client_->ReceivedNothingFor(100ms));
}

TEST_F(RuntimeModuleTest, PlatformDeliversMessagesToAnotherExtensionsScript) {
  const TestScript other = NewScript("other");
  Load("runtime");
  Load(other, "runtime");
  Eval(other, "var got = []; kuv.runtime.onMessage.addListener((from, m) => got.push([from, m]));");
  EXPECT_EQ(Settle("kuv.runtime.sendMessage('hello')"), R"({"resolved":"undefined"})");
  // The platform forwards the notice it got to the other extension.
  auto notice = client_->WaitForJSON(5s);
  ASSERT_TRUE(notice);
  // The first parameter names the receiving extension. Only that is changed to "other"; the sender
  // object stays {"extension":"ext"}, so the listener can tell where the message came from.
  util::JsonValue::Array params = notice->Find("params")->AsArray();
  params.front() = "other";
  client_->SendText(R"({"method":"kuv.runtime.onMessage.dispatch","params":)" +
                    Encode(util::JsonValue(params)) + "}");
  // Exactly one entry is expected, so the message must arrive through the forwarded frame alone
  // and not also straight from the sending script.
  EXPECT_EQ(WaitForEval(other, "got", R"([[{"extension":"ext"},"hello"]])"),
            R"([[{"extension":"ext"},"hello"]])");
}

TEST_F(RuntimeModuleTest, PlatformQueriesAnswerForTheNamedExtensionOrForAll) {
  ExpectEngineCallsOffTheScriptThread();
  const TestScript other = NewScript("other");
  // The two extensions differ only in the reload permission, so the same request is refused for
  // "ext" and carried out for "other".
  Load("runtime", ManifestWith("runtime"));
  Load(other, "runtime", ManifestWith("runtime", {"reload"}));
  struct Case {
    const char* request;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {R"({"method":"kuv.runtime.getPlatformInfo","params":["ext"],"id":"a"})",
       R"({"result":{"os":"linux","arch":"x86-64"},"id":"a"})"},
      // Every extension that registered the method answers: the results are a list.
      {R"({"method":"kuv.runtime.getPlatformInfo","params":[""],"id":"b"})",
       R"({"result":[{"os":"linux","arch":"x86-64"},{"os":"linux","arch":"x86-64"}],"id":"b"})"},
      {R"({"method":"kuv.runtime.getModules","params":["other"],"id":"c"})",
       R"({"result":{"tabs":{"name":"Dashboard tabs","description":"","optional":false,)"
       R"("loaded":true}},"id":"c"})"},
      {R"({"method":"kuv.runtime.requestUpdateCheck","params":["ext"],"id":"d"})",
       R"({"error":{"code":2,"message":"failed to check for updates: not found","data":{}},"id":"d"})"},
      {R"({"method":"kuv.runtime.reload","params":["ext"],"id":"e"})",
       R"({"error":{"code":2,"message":"no permission: reload","data":{}},"id":"e"})"},
      {R"({"method":"kuv.runtime.sendMessage","params":["ext"],"id":"f"})",
       R"({"error":{"code":2,"message":"not enough arguments","data":{}},"id":"f"})"},
      // Granted: no answer; the reload follows.
      {R"({"method":"kuv.runtime.reload","params":["other"],"id":"g"})", std::nullopt},
  };
  std::atomic<bool> reloaded{false};
  EXPECT_CALL(engine_, ExtensionReload("other")).WillOnce(Invoke([&](const std::string&) {
    reloaded = true;
    return util::Error();
  }));
  // Requests go one at a time, each answer being read before the next is sent, so a frame cannot
  // be taken for another case's. The granted reload is given 200ms of silence instead.
  for (const Case& c : cases) {
    client_->SendText(c.request);
    if (c.answer) {
      EXPECT_EQ(client_->WaitForMessage(5s), *c.answer) << c.request;
    } else {
      EXPECT_TRUE(client_->ReceivedNothingFor(200ms)) << c.request;
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return reloaded.load(); }));
  // Covers requests that came from the platform too: the getModules query above must also have
  // reached the engine from a task.
  EXPECT_FALSE(engine_called_on_script_thread_);
}

TEST_F(RuntimeModuleTest, PlatformMessageAndClickDispatchReachTheListeners) {
  const TestScript other = NewScript("other");
  Load("runtime");
  Load(other, "runtime");
  // Rest parameters record exactly what was passed, so a dispatch without any arguments adds an
  // empty array.
  const std::string listen =
      "var clicks = []; kuv.runtime.onExtensionClick.addListener((...a) => clicks.push(a));";
  Eval(listen);
  Eval(other, listen);
  client_->SendText(
      R"({"method":"kuv.runtime.onExtensionClick.dispatch","params":["other",{"x":1}],"id":"1"})");
  EXPECT_EQ(WaitForEval(other, "clicks", R"([[{"x":1}]])"), R"([[{"x":1}]])");
  // Read after "other" has received its click, so a click delivered to the wrong extension would
  // show here.
  EXPECT_EQ(Eval("clicks"), "[]");
  // An empty receiver addresses every extension with the module: "ext" gets its first click and
  // "other" its second.
  client_->SendText(R"({"method":"kuv.runtime.onExtensionClick.dispatch","params":[""]})");
  EXPECT_EQ(WaitForEval("clicks", "[[]]"), "[[]]");
  EXPECT_EQ(WaitForEval(other, "clicks.length", "2"), "2");
  const auto events = analytics_->EventsNamed("control.kuv.runtime.extension_click");
  // One event is recorded per extension reached, not per frame: one for the click sent to "other"
  // plus two for the click sent to all makes 3.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Encode(events[0].properties.at("extension")), R"("other")");

  // A listener that throws answers the platform with the failure.
  Eval("kuv.runtime.onMessage.addListener(() => { throw new Error('bad listener'); });");
  client_->SendText(R"({"method":"kuv.runtime.onMessage.dispatch","params":["ext","m"],"id":"9"})");
  const auto answer = client_->WaitForMessage(5s);
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, HasSubstr("bad listener"));
  EXPECT_THAT(*answer, HasSubstr(R"("id":"9")"));
}

TEST_F(RuntimeModuleTest, LifecycleEventsReachListenersAndThePlatform) {
  auto instance = Load("runtime");
  // The lifecycle events are fired through this interface, which the loaded instance must
  // implement; without it the cases below have nothing to call.
  auto events = std::dynamic_pointer_cast<IRuntimeEvents>(instance);
  ASSERT_TRUE(events);
  // Each listener puts its event's name first, so the shared list shows which event fired as well
  // as its arguments. Clicks and messages are left out, as they arrive from the platform.
  Eval(
      "var fired = []; for (const name of ['onInstall', 'onUninstall', 'onEnable', "
      "'onDisable', 'onUpdateAvailable', 'onPermissionGrant', 'onPermissionRevoke', "
      "'onModuleLoad', 'onModuleUnload']) kuv.runtime[name].addListener((...args) => "
      "fired.push([name, ...args]));");
  struct Case {
    std::function<void()> fire;
    const char* listener;
    const char* notice;
  };
  const Case cases[] = {
      {[&] { events->InvokeInstall(); }, R"(["onInstall"])",
       R"({"method":"kuv.runtime.onInstall.dispatch","params":["ext"]})"},
      {[&] { events->InvokeUninstall(); }, R"(["onUninstall"])",
       R"({"method":"kuv.runtime.onUninstall.dispatch","params":["ext"]})"},
      {[&] { events->InvokeEnable(); }, R"(["onEnable"])",
       R"({"method":"kuv.runtime.onEnable.dispatch","params":["ext"]})"},
      {[&] { events->InvokeDisable(); }, R"(["onDisable"])",
       R"({"method":"kuv.runtime.onDisable.dispatch","params":["ext"]})"},
      {[&] { events->InvokeUpdateAvailable({.version = "2.0.0", .version_name = "Two"}); },
       R"(["onUpdateAvailable",{"version":"2.0.0","version_name":"Two"}])",
       R"({"method":"kuv.runtime.onUpdateAvailable.dispatch","params":["ext",)"
       R"({"version":"2.0.0","version_name":"Two"}]})"},
      {[&] { events->InvokePermissionGrant("tabs", "external.query"); },
       R"(["onPermissionGrant",{"module":"tabs","permission":"external.query"}])",
       R"({"method":"kuv.runtime.onPermissionGrant.dispatch","params":["ext",)"
       R"({"module":"tabs","permission":"external.query"}]})"},
      {[&] { events->InvokePermissionRevoke("tabs", "external.query"); },
       R"(["onPermissionRevoke",{"module":"tabs","permission":"external.query"}])",
       R"({"method":"kuv.runtime.onPermissionRevoke.dispatch","params":["ext",)"
       R"({"module":"tabs","permission":"external.query"}]})"},
      {[&] { events->InvokeModuleLoad({.id = "tabs"}); },
       R"(["onModuleLoad",{"id":"tabs","path":"","public_key":"","last_update_check":0,)"
       R"("last_update_version":""}])",
       R"({"method":"kuv.runtime.onModuleLoad.dispatch","params":["ext",{"id":"tabs","path":"",)"
       R"("public_key":"","last_update_check":0,"last_update_version":""}]})"},
      {[&] { events->InvokeModuleUnload({.id = "timers"}); },
       R"(["onModuleUnload",{"id":"timers","path":"","public_key":"","last_update_check":0,)"
       R"("last_update_version":""}])",
       R"({"method":"kuv.runtime.onModuleUnload.dispatch","params":["ext",{"id":"timers",)"
       R"("path":"","public_key":"","last_update_check":0,"last_update_version":""}]})"},
  };
  for (const Case& c : cases) {
    c.fire();
    // The script returns a JSON string, which Eval encodes once more, so the expected text is
    // encoded the same way. shift() takes the oldest entry, so an event that fired twice would
    // surface in the next case.
    EXPECT_EQ(Eval("JSON.stringify(fired.shift())"), Encode(util::JsonValue(c.listener)));
    EXPECT_EQ(client_->WaitForMessage(5s), c.notice);
  }
}

TEST_F(RuntimeModuleTest, UnloadEndsEveryPlatformMethodForTheExtension) {
  auto instance = Load("runtime");
  // Also takes the instance off the fixture's list, so TearDown does not unload it a second time.
  // The local pointer keeps the object alive for the calls below.
  Unload(instance);
  EXPECT_EQ(Eval("typeof kuv.runtime"), R"("undefined")");
  // Events fired on an unloaded instance go nowhere.
  std::dynamic_pointer_cast<IRuntimeEvents>(instance)->InvokeEnable();
  std::dynamic_pointer_cast<IRuntimeEvents>(instance)->InvokeModuleLoad({.id = "tabs"});
  for (const char* method :
       {"kuv.runtime.onExtensionClick.dispatch", "kuv.runtime.onMessage.dispatch",
        "kuv.runtime.getManifest", "kuv.runtime.getPlatformInfo", "kuv.runtime.reload",
        "kuv.runtime.requestUpdateCheck", "kuv.runtime.getModules", "kuv.runtime.getPermissions",
        "kuv.runtime.sendMessage"}) {
    client_->SendText(std::string(R"({"method":")") + method + R"(","params":["ext"],"id":"1"})");
  }
  // Nine requests, one log line each. The log is polled because the frames are handled after
  // SendText returns.
  EXPECT_TRUE(WaitUntil([&] { return LogCount("no listener for receiver [ext]") == 9; })) << Log();
  // No request is answered even though each has an id, and the two events fired after the unload
  // sent no notice either.
  EXPECT_TRUE(client_->ReceivedNothingFor(100ms));
}

}  // namespace
}  // namespace kuv
