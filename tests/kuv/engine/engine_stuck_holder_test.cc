// Script code that runs for the holder of the engine's lock (top-level code, a module's
// load into a running script, the lifecycle listeners, an engine's end) and gets stuck
// inside an engine builtin that never looks at a stop. On every such path, within the
// run limit and a few seconds: the operation answers with the limit, the other engine
// routes answer again, and the stop is saved ("library.json" says disabled), logged at
// ERROR naming the extension, reported, told to the platform and warned about once.
//
// Each case runs in a child process of its own (child_test.h): its stuck thread keeps
// running until that process ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "jsengine/jsengine.h"
#include "kuv/engine/child_test.h"
#include "kuv/engine/extension.h"
#include "kuv/engine/stopped_extension_fixture.h"
#include "kuv/modules/builtin_modules.h"
#include "kuv/rpc/rpc_service.h"
#include "kuv/script/module_context.h"
#include "support/fake_module_loader.h"
#include "support/fake_store.h"
#include "support/held_gate.h"
#include "support/test_scale.h"

namespace kuv::enginetest {
namespace {

// Short, but long enough that a run of the calm extension beside it never reaches it;
// under the sanitizers, whose reports a run may be busy writing, longer.
constexpr std::chrono::milliseconds kRunLimit{testsupport::kSanitized ? 3000 : 300};
// How long a stopped run gets to come back, and how soon its warning comes.
constexpr std::chrono::milliseconds kGrace{testsupport::kSanitized ? 2000 : 500};
// How soon past the run limit the engine answers again, whatever got stuck.
constexpr std::chrono::seconds kAnswerBound{5};
constexpr const char* kLimitError =
    testsupport::kSanitized ? "scripts stopped: a script ran longer than 3 s without returning"
                            : "scripts stopped: a script ran longer than 300 ms without returning";
constexpr const char* kWarning = "a stopped script has not returned";

// Searches over a huge array-like: one step of an engine builtin that never looks at a
// stop, each logging first so that the test knows the script got there.
constexpr const char* kIncludes =
    "console.log('stuck now'); Array.prototype.includes.call({length: 1e15}, 1);";
constexpr const char* kIndexOf =
    "console.log('stuck now'); Array.prototype.indexOf.call({length: 1e15}, 1);";

// The same in a timer's callback, which runs on a thread of its own.
constexpr const char* kStuckTimer =
    "setTimeout(function () { console.log('stuck now'); "
    "Array.prototype.includes.call({length: 1e15}, 1); }, 50);";

// Runs `work` on a thread of its own, left to the child's end should it never return.
template <typename Work>
auto OnItsOwnThread(Work work) -> std::future<decltype(work())> {
  auto promise = std::make_shared<std::promise<decltype(work())>>();
  std::future<decltype(work())> future = promise->get_future();
  std::thread([promise, work = std::move(work)] { promise->set_value(work()); }).detach();
  return future;
}

std::string Listener(const std::string& event, const char* stuck = kIncludes) {
  return "kuv.runtime." + event + ".addListener(function () { " + stuck + " });";
}

// "tabs" and "runtime"'s "reload" are left for the module and permission paths.
constexpr const char* kModules =
    R"({"console":{},"timers":{},"runtime":{"optional_permissions":["reload"]},)"
    R"("tabs":{"optional":true},"gate":{}})";

// A module "gate" whose `kuv.gate.hold()` waits at the test's gate.
class GateInstance : public IModuleInstance {
 public:
  GateInstance(std::shared_ptr<ModuleContext> context, std::shared_ptr<testsupport::HeldGate> gate)
      : context_(std::move(context)), gate_(std::move(gate)) {}

  util::Error Install() {
    std::vector<util::Error> errors;
    object_ = context_->NewObject(errors);
    hold_ = context_->NewFunction(
        "hold", errors, object_, [gate = gate_](jsengine::FunctionCallbackInfo&) { gate->Hold(); });
    if (!errors.empty()) return util::JoinErrors(errors);
    context_->kuv()->SetProperty(context_->context(), "gate", object_);
    return {};
  }
  ToggleInfoExtensionPermissions GetPermissions() const override { return {}; }
  util::Error Grant(const std::string&) override { return {}; }
  util::Error Revoke(const std::string&) override { return {}; }
  void Unload() override {
    context_->kuv()->DeleteProperty(context_->context(), "gate");
    ModuleContext::DisposeFunction(hold_);
    ModuleContext::DisposeObject(object_);
  }

 private:
  const std::shared_ptr<ModuleContext> context_;
  const std::shared_ptr<testsupport::HeldGate> gate_;
  jsengine::ObjectPtr object_;
  jsengine::FunctionPtr hold_;
};

class GateLoader : public testsupport::FakeModuleLoader {
 public:
  explicit GateLoader(std::shared_ptr<testsupport::HeldGate> gate)
      : FakeModuleLoader("gate", testsupport::MakeModuleManifest("gate", {})),
        gate_(std::move(gate)) {}
  util::Result<std::shared_ptr<IModuleInstance>> Load(
      std::shared_ptr<ModuleContext> context, const ToggleLibraryExtensionPermissions&) override {
    auto instance = std::make_shared<GateInstance>(std::move(context), gate_);
    if (util::Error err = instance->Install()) return err;
    return std::shared_ptr<IModuleInstance>(instance);
  }

 private:
  const std::shared_ptr<testsupport::HeldGate> gate_;
};

class EngineStuckHolderTest : public StoppedExtensionTest {
 public:
  Engine* engine() { return engine_.get(); }
  // Grants "stuck" runtime's "reload" and then has its script listen to `event` with a
  // listener that gets stuck.
  util::Error GrantThenListen(const std::string& event) {
    if (util::Error err = engine_->ExtensionPermissionGrant("stuck", "runtime", "reload")) {
      return err;
    }
    Rewrite(Listener(event));
    return engine_->ExtensionReload("stuck");
  }
  // Waits until a script logged that it is about to get stuck.
  bool StuckNow() { return WaitForLogCount("stuck now", 1); }

  void Rewrite(const std::string& script) { dir_.WriteFile("extensions/stuck/main.js", script); }

  // Enables "stuck" as soon as the script left behind at its stop has returned.
  void EnableOnceItsStuckScriptReturned() {
    util::Error enabled = util::NewError("not tried");
    EXPECT_TRUE(WaitUntil(
        [&] {
          enabled = engine_->ExtensionEnable("stuck");
          return !enabled;
        },
        10s))
        << enabled.Message();
  }

  // Installs a folder whose script is `script` through an installer and finishes it; the
  // new extension takes the place of "stuck" in the checks.
  util::Error InstallFinish(const std::string& script) {
    return InstallThroughInstaller(script, R"({"console":{},"runtime":{}})", &id_);
  }

 protected:
  void SetUp() override {
    if (!InTheChild()) return;
    StoppedExtensionTest::SetUp();
    registry_ = BuiltinModuleLoaders();
    registry_.Register(
        "gate", [gate = gate_](const ModuleLoaderEngine&, const ToggleLibraryModulePermissions&) {
          return std::make_shared<GateLoader>(gate);
        });
    options_.module_loaders = &registry_;
    options_.script_run_limit = kRunLimit;
    options_.stopped_run_grace = kGrace;
    options_.stranded_warning_after = kGrace;
  }
  void TearDown() override {
    if (!InTheChild()) return;
    gate_->Open();
    EndChild();
  }

  bool SavedStopped(const std::string& id) const {
    const LibraryManifest library = ReadLibrary();
    const LibraryManifestExtension* saved = FindEntry(library, id);
    return saved != nullptr && !saved->state.enabled && saved->state.has_error;
  }

  // The extension that the path stops.
  std::string id_ = "stuck";
  testsupport::FakeStore store_;
  ModuleLoaders registry_;
  const std::shared_ptr<testsupport::HeldGate> gate_ =
      std::make_shared<testsupport::HeldGate>(std::chrono::seconds(30));
};

// One path that runs script code for the holder of the engine's lock.
struct HolderCase {
  std::string name;
  // The scripts of "stuck" as installed, in manifest order, and whether it is enabled.
  std::vector<std::pair<std::string, std::string>> scripts = {};
  bool enabled = true;
  // Runs the path on a thread of its own while the test watches the engine; its answer.
  // None: the path is the engine's start-up itself (the first Reload).
  std::function<util::Error(EngineStuckHolderTest&)> run = nullptr;
  // Whether the path answers with the limit. A start-up, a restart and an engine's end
  // answer for the whole engine, without the failures of single extensions.
  bool answers_limit = true;
  // What comes before the limit in the answer.
  std::string answer_prefix = "";
  // Whether the platform hears the disable: the scripts had loaded and the path did not
  // tell them already, so that the notice comes from the stop.
  bool told = true;
  // Whether the engine still runs afterwards.
  bool engine_goes_on = true;
  // Whether "stuck" asks the test's store for its updates, which lists a newer version.
  bool checks_updates = false;
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class EngineStuckHolderPathTest : public EngineStuckHolderTest,
                                  public testing::WithParamInterface<HolderCase> {};

TEST_P(EngineStuckHolderPathTest, TheEngineAnswersAgainAndTheStopIsSaved) {
  if (!InTheChild()) {
    EXPECT_TRUE(PassesInAChild());
    return;
  }
  const HolderCase& c = GetParam();
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  TestExtension stuck = Ext("stuck", kModules, c.scripts, c.enabled);
  if (c.checks_updates) {
    store_.SetExtensionUpdates(
        "stuck",
        R"({"manifest_version":"1","extensions":[{"id":"stuck","updates":[{"version":"2.0.0"}]}]})");
    stuck.update_url =
        store_.url() +
        "/production/v1/extensions/EXTENSION_ID/updates?limit=UPDATE_LIMIT&offset=UPDATE_OFFSET";
  }
  const TestExtension calm = Ext("calm", kModules, {{"main.js", kCalmScript}});
  if (c.run) {
    ASSERT_FALSE(Install({calm, stuck}));
  }

  const auto bound = std::chrono::steady_clock::now() + kRunLimit + kAnswerBound;
  std::future<util::Error> answer = OnItsOwnThread([&] {
    return c.run ? c.run(*this) : Install({calm, stuck});
  });
  ASSERT_TRUE(StuckNow());
  // Another route, while the path holds the engine: it answers within the bound.
  std::future<int64_t> listed =
      OnItsOwnThread([&] { return engine_->ExtensionGetList(10, 0).total; });
  ASSERT_EQ(listed.wait_until(bound), std::future_status::ready);
  ASSERT_EQ(answer.wait_until(bound), std::future_status::ready);
  const util::Error err = answer.get();
  if (c.answers_limit) {
    EXPECT_EQ(err.Message(), c.answer_prefix + kLimitError);
  } else {
    EXPECT_FALSE(err) << err.Message();
  }

  EXPECT_TRUE(SavedStopped(id_)) << testsupport::ReadFile(dir_.Join("library.json"));
  EXPECT_TRUE(WaitForLogCount("ERROR extension " + id_ + ": " + kLimitError, 1));
  EXPECT_TRUE(ReportedToAnalytics(kLimitError));
  if (c.told) {
    EXPECT_TRUE(HeardDisable(*platform, id_));
  }
  EXPECT_TRUE(WaitForLogCount("WARN  extension " + id_ + ": " + kWarning, 1));
  if (c.engine_goes_on) {
    const util::Result<ExtensionState> state = engine_->ExtensionGetState(id_);
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->enabled);
    ExpectTheRestGoesOn(*platform);
  }
  EXPECT_EQ(LogCount("ERROR extension " + id_ + ": " + kLimitError), 1u) << Log();
  EXPECT_EQ(LogCount("WARN  extension " + id_ + ": " + kWarning), 1u);
}

util::Error Enable(EngineStuckHolderTest& t) { return t.engine()->ExtensionEnable("stuck"); }

INSTANTIATE_TEST_SUITE_P(
    Paths, EngineStuckHolderPathTest,
    testing::Values(
        HolderCase{.name = "StartUpTopLevelCode",
                   .scripts = {{"main.js", kIncludes}},
                   .answers_limit = false,
                   .told = false},
        HolderCase{.name = "StartUpOnEnable",
                   .scripts = {{"main.js", Listener("onEnable", kIndexOf)}},
                   .answers_limit = false},
        HolderCase{.name = "InstallFinishTopLevelCode",
                   .run = [](EngineStuckHolderTest& t) { return t.InstallFinish(kIncludes); },
                   .told = false},
        HolderCase{
            .name = "InstallFinishOnInstall",
            .run = [](EngineStuckHolderTest& t) { return t.InstallFinish(Listener("onInstall")); }},
        HolderCase{.name = "EnableTopLevelCode",
                   .scripts = {{"main.js", kIndexOf}},
                   .enabled = false,
                   .run = Enable,
                   .told = false},
        HolderCase{.name = "EnableOnEnable",
                   .scripts = {{"main.js", Listener("onEnable")}},
                   .enabled = false,
                   .run = Enable},
        // The first script loads and hears the disable; the second one gets stuck.
        HolderCase{.name = "EnableSecondOfTwoScripts",
                   .scripts = {{"a.js", "console.log('first loaded');"}, {"b.js", kIncludes}},
                   .enabled = false,
                   .run = Enable},
        HolderCase{.name = "Reload",
                   .scripts = {{"main.js", ""}},
                   .run =
                       [](EngineStuckHolderTest& t) {
                         t.Rewrite(kIncludes);
                         return t.engine()->ExtensionReload("stuck");
                       },
                   // The reload's own unload told the platform already.
                   .told = false},
        HolderCase{.name = "ModuleLoadOnModuleLoad",
                   .scripts = {{"main.js", Listener("onModuleLoad")}},
                   .run =
                       [](EngineStuckHolderTest& t) {
                         return t.engine()->ExtensionModuleLoad("stuck", "tabs");
                       }},
        // The load sets `kuv.tabs`, through the script's own setter.
        HolderCase{.name = "ModuleLoadThroughASetter",
                   .scripts = {{"main.js",
                                std::string("Object.defineProperty(kuv, 'tabs', {set: function () "
                                            "{ ") +
                                    kIncludes + " }, configurable: true});"}},
                   .run =
                       [](EngineStuckHolderTest& t) {
                         return t.engine()->ExtensionModuleLoad("stuck", "tabs");
                       }},
        HolderCase{.name = "ModuleUnloadOnModuleUnload",
                   .scripts = {{"main.js", Listener("onModuleUnload")}},
                   // Only an optional module can be unloaded: it is loaded first.
                   .run = [](EngineStuckHolderTest& t) -> util::Error {
                     if (util::Error err = t.engine()->ExtensionModuleLoad("stuck", "tabs")) {
                       return err;
                     }
                     return t.engine()->ExtensionModuleUnload("stuck", "tabs");
                   }},
        HolderCase{.name = "PermissionGrantOnPermissionGrant",
                   .scripts = {{"main.js", Listener("onPermissionGrant")}},
                   .run =
                       [](EngineStuckHolderTest& t) {
                         return t.engine()->ExtensionPermissionGrant("stuck", "runtime", "reload");
                       }},
        HolderCase{.name = "PermissionRevokeOnPermissionRevoke",
                   .scripts = {{"main.js", ""}},
                   .run = [](EngineStuckHolderTest& t) -> util::Error {
                     if (util::Error err = t.GrantThenListen("onPermissionRevoke")) return err;
                     return t.engine()->ExtensionPermissionRevoke("stuck", "runtime", "reload");
                   }},
        // A module-wide revoke revokes it from every extension that holds it.
        HolderCase{.name = "ModuleRevokeOnPermissionRevoke",
                   .scripts = {{"main.js", ""}},
                   .run = [](EngineStuckHolderTest& t) -> util::Error {
                     if (util::Error err = t.GrantThenListen("onPermissionRevoke")) return err;
                     return t.engine()->ModuleRevoke("runtime", "reload");
                   },
                   .answer_prefix = "failed to revoke module permissions: "},
        HolderCase{.name = "UpdateCheckOnUpdateAvailable",
                   .scripts = {{"main.js", Listener("onUpdateAvailable")}},
                   .run = [](EngineStuckHolderTest& t) -> util::Error {
                     util::Result<Page<ExtensionUpdate>> updates =
                         t.engine()->ExtensionGetUpdates("stuck", 1, 0);
                     return updates.ok() ? util::Error() : updates.error();
                   },
                   .checks_updates = true},
        HolderCase{
            .name = "DisableOnDisable",
            .scripts = {{"main.js", Listener("onDisable")}},
            .run = [](EngineStuckHolderTest& t) { return t.engine()->ExtensionDisable("stuck"); }},
        HolderCase{
            .name = "UninstallOnUninstall",
            .scripts = {{"main.js", Listener("onUninstall")}},
            .run =
                [](EngineStuckHolderTest& t) { return t.engine()->ExtensionUninstall("stuck"); }},
        HolderCase{.name = "EngineEndOnDisable",
                   .scripts = {{"main.js", Listener("onDisable", kIndexOf)}},
                   .run =
                       [](EngineStuckHolderTest& t) {
                         t.engine()->Dispose();
                         return util::Error();
                       },
                   .answers_limit = false,
                   .engine_goes_on = false},
        // A timer's run, stuck before the engine's end began, is stopped while the
        // disposal waits for it: the engine's work is closed by then.
        HolderCase{.name = "EngineEndWhileATimerIsStuck",
                   .scripts = {{"main.js", kStuckTimer}},
                   .run =
                       [](EngineStuckHolderTest& t) {
                         if (!t.StuckNow()) return util::NewError("not stuck");
                         t.engine()->Dispose();
                         return util::Error();
                       },
                   .answers_limit = false,
                   .engine_goes_on = false},
        HolderCase{.name = "RestartWhileATimerIsStuck",
                   .scripts = {{"main.js", kStuckTimer}},
                   .run =
                       [](EngineStuckHolderTest& t) {
                         if (!t.StuckNow()) return util::NewError("not stuck");
                         return t.engine()->Reload();
                       },
                   .answers_limit = false},
        HolderCase{.name = "RestartOnDisable",
                   .scripts = {{"main.js", Listener("onDisable")}},
                   .run = [](EngineStuckHolderTest& t) { return t.engine()->Reload(); },
                   .answers_limit = false}),
    [](const testing::TestParamInfo<HolderCase>& info) { return info.param.name; });

// A platform event's listener stuck where no stop reaches it: what the platform sent
// meanwhile is dropped with the scripts, and once the stuck run has returned and the
// extension is enabled again, its new scripts hear the platform in a lane of their own.
TEST_F(EngineStuckHolderTest, ScriptsEnabledAgainAfterAStuckPlatformEventHearThePlatform) {
  if (!InTheChild()) {
    EXPECT_TRUE(PassesInAChild());
    return;
  }
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  ASSERT_FALSE(
      Install({Ext("stuck", R"({"console":{},"runtime":{},"gate":{},"tabs":{}})", {{"main.js", R"(
    kuv.tabs.onCreated.addListener(n => { console.log('heard ' + n); kuv.gate.hold(); });
  )"}})}));
  const auto dispatch = [&](int n) {
    platform->SendText(R"({"method":"kuv.tabs.onCreated.dispatch","params":["stuck",)" +
                       std::to_string(n) + "]}");
  };
  dispatch(1);
  ASSERT_TRUE(WaitForLogCount("heard 1", 1)) << Log();
  dispatch(2);
  ASSERT_TRUE(WaitStopped("stuck")) << Log();
  const std::shared_ptr<RPCService> rpc = engine_->rpc();
  ASSERT_TRUE(rpc);
  EXPECT_TRUE(WaitUntil([&] { return rpc->Stats().inbox_messages == 1; }));

  gate_->Open();
  EnableOnceItsStuckScriptReturned();
  EXPECT_TRUE(WaitUntil([&] { return rpc->Stats().inbox_messages == 0; }));
  dispatch(3);
  EXPECT_TRUE(WaitForLogCount("heard 3", 1)) << Log();
  EXPECT_EQ(LogCount("heard 2"), 0u) << "dropped with the stopped scripts";
  engine_->Dispose();
}

// A script stuck where no stop reaches it (here a host call that waits) returns at last:
// until then the extension does not start beside its thread, and afterwards it starts
// again as ever, its scripts served by the engine's threads as before.
TEST_F(EngineStuckHolderTest, EnabledAgainOnceItsStuckScriptReturned) {
  if (!InTheChild()) {
    EXPECT_TRUE(PassesInAChild());
    return;
  }
  StartEngine();
  ASSERT_FALSE(Install({Ext("calm", kModules, {{"main.js", kCalmScript}}),
                        Ext("stuck", kModules,
                            {{"main.js",
                              "console.log('stuck now'); kuv.gate.hold(); "
                              "console.log('went on');"}},
                            /*enabled=*/false)}));

  EXPECT_EQ(engine_->ExtensionEnable("stuck").Message(), kLimitError);
  EXPECT_TRUE(SavedStopped("stuck"));
  EXPECT_EQ(engine_->ExtensionEnable("stuck").Message(),
            "the extension's previous scripts have not stopped yet");
  gate_->Open();
  EnableOnceItsStuckScriptReturned();
  EXPECT_TRUE(WaitForLogCount("went on", 1));
  EXPECT_EQ(LogCount("went on"), 1u) << "the stopped run ended where it was";
  const util::Result<ExtensionState> state = engine_->ExtensionGetState("stuck");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->enabled);
  const LibraryManifest library = ReadLibrary();
  const LibraryManifestExtension* saved = FindEntry(library, "stuck");
  ASSERT_NE(saved, nullptr);
  EXPECT_TRUE(saved->state.enabled);

  // Its lifecycle listeners run on as ever: an enable and a disable, twice.
  ASSERT_FALSE(engine_->ExtensionDisable("stuck"));
  Rewrite(R"(
    kuv.runtime.onEnable.addListener(() => console.log("enable heard"));
    kuv.runtime.onDisable.addListener(() => console.log("disable heard"));
  )");
  for (int round = 1; round <= 2; ++round) {
    ASSERT_FALSE(engine_->ExtensionEnable("stuck"));
    ASSERT_FALSE(engine_->ExtensionDisable("stuck"));
  }
  // Console lines are written out by a task of their own, after the listener returned.
  EXPECT_TRUE(WaitForLogCount("enable heard", 2));
  EXPECT_TRUE(WaitForLogCount("disable heard", 2));
  EXPECT_EQ(LogCount("enable heard"), 2u);
  EXPECT_EQ(LogCount("disable heard"), 2u);
  EXPECT_EQ(LogCount(std::string("ERROR extension stuck: ") + kLimitError), 1u);
}

// A lifecycle listener left behind at a stop: the holder tells the platform of the event
// once for each script, the stuck one included, and the stuck run, when it returns at
// last, tells it nothing more.
TEST_F(EngineStuckHolderTest, ALeftBehindListenerRunTellsThePlatformOnce) {
  if (!InTheChild()) {
    EXPECT_TRUE(PassesInAChild());
    return;
  }
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  ASSERT_FALSE(
      Install({Ext("stuck", kModules,
                   {{"a.js", Listener("onDisable", "console.log('stuck now'); kuv.gate.hold();")},
                    {"b.js", Listener("onDisable", "console.log('b heard');")}})}));

  EXPECT_EQ(engine_->ExtensionDisable("stuck").Message(), kLimitError);
  gate_->Open();
  // The stuck run has returned once its isolate is disposed.
  EXPECT_TRUE(WaitUntil([&] { return !engine_->IsolateStranded("stuck"); }, 10s));
  EXPECT_EQ(DisableNoticesUntilQuiet(*platform, "stuck"), 2u) << "one for each script";
}

// A restart while a stopped listener's isolate still waits for its thread: the extension
// keeps the stop's error and its update checks, and starts once that thread returned.
TEST_F(EngineStuckHolderTest, ARestartBesideAStrandedIsolateKeepsTheStopAndTheUpdateChecks) {
  if (!InTheChild()) {
    EXPECT_TRUE(PassesInAChild());
    return;
  }
  options_.update_tick = 50ms;
  options_.update_min_age_seconds = -1;
  StartEngine();
  store_.SetExtensionUpdates(
      "stuck",
      R"({"manifest_version":"1","extensions":[{"id":"stuck","updates":[{"version":"1.0.0"}]}]})");
  TestExtension stuck =
      Ext("stuck", kModules,
          {{"main.js", Listener("onDisable", "console.log('stuck now'); kuv.gate.hold();")}});
  stuck.update_url = store_.url() + "/production/v1/extensions/stuck/updates";
  ASSERT_FALSE(Install({stuck}));

  EXPECT_FALSE(engine_->Reload());
  EXPECT_TRUE(SavedStopped("stuck"));
  ASSERT_TRUE(engine_->IsolateStranded("stuck"));
  EXPECT_EQ(*engine_->ExtensionGetError("stuck"), kLimitError);

  gate_->Open();
  EnableOnceItsStuckScriptReturned();
  store_.server().ClearRequests();
  EXPECT_TRUE(store_.server().WaitForRequests(1, 10s)) << "no update check since the restart";
}

// The engine's end with the product's long run limit, far past what the end may take
// (the process's close must fit its exit deadline): a listener that ignores its
// termination is left behind a grace after it and the end goes on, the extension saved
// disabled with the run limit as its error; a listener that returns once terminated is
// not saved disabled.
struct EndCase {
  std::string name;
  std::string script;
  bool enabled = true;
  // Runs before the end begins, on a thread of its own; the end may find it stuck.
  std::function<void(EngineStuckHolderTest&)> before = nullptr;
  bool saved_stopped = true;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EngineEndTest : public EngineStuckHolderTest, public testing::WithParamInterface<EndCase> {
 protected:
  static constexpr std::chrono::seconds kLongRunLimit{60};
  void SetUp() override {
    EngineStuckHolderTest::SetUp();
    if (!InTheChild()) return;
    options_.script_run_limit = kLongRunLimit;
    options_.stopped_run_grace = kLongRunLimit;
  }
};

TEST_P(EngineEndTest, TheEndGoesOnAndSavesAStopOnly) {
  if (!InTheChild()) {
    EXPECT_TRUE(PassesInAChild());
    return;
  }
  const EndCase& c = GetParam();
  StartEngine();
  ASSERT_FALSE(Install({Ext("stuck", kModules, {{"main.js", c.script}}, c.enabled)}));
  if (c.before) {
    OnItsOwnThread([&] {
      c.before(*this);
      return 0;
    });
    ASSERT_TRUE(StuckNow());
  }

  std::future<int> ended = OnItsOwnThread([&] {
    engine_->Dispose();
    return 0;
  });
  ASSERT_EQ(ended.wait_for(kAnswerBound), std::future_status::ready);
  const std::string error = "scripts stopped: a script ran longer than 60 s without returning";
  EXPECT_EQ(SavedStopped("stuck"), c.saved_stopped)
      << testsupport::ReadFile(dir_.Join("library.json"));
  EXPECT_EQ(LogCount("ERROR extension stuck: " + error), c.saved_stopped ? 1u : 0u) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EngineEndTest,
    testing::Values(
        EndCase{.name = "OnDisableIgnoresItsTermination", .script = Listener("onDisable")},
        EndCase{.name = "OnDisableReturnsOnceTerminated",
                .script = Listener("onDisable", "console.log('stuck now'); for (;;) {}"),
                .saved_stopped = false},
        // The end's wait for the engine's lock finds an enable waiting for its script.
        EndCase{.name = "EnableTopLevelCodeIgnoresItsTermination",
                .script = kIncludes,
                .enabled = false,
                .before = [](EngineStuckHolderTest& t) { t.engine()->ExtensionEnable("stuck"); }}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kuv::enginetest
