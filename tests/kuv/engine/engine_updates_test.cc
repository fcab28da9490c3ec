// Update checks against the store: on request and from the periodic task.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>

#include "kuv/api/errors.h"
#include "kuv/engine/engine_fixture.h"
#include "kuv/engine/update_task.h"
#include "kuv/modules/builtin_modules.h"
#include "support/fake_agent.h"
#include "support/fake_store.h"

namespace kuv::enginetest {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testsupport::RecordedRequest;
using testsupport::Reply;

constexpr char kUpdateScript[] = R"(
kuv.runtime.onUpdateAvailable.addListener(u => kuv.runtime.report("update " + u.version));
)";

constexpr char kTwoUpdates[] = R"({"manifest_version":"1","extensions":[{"id":"ext","count":5,
  "updates":[{"version":"2.0.0","version_name":"Two"},{"version":"1.5.0"}]}]})";

class EngineUpdatesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    store_.server().Handle("GET", "/empty", testsupport::Reply::Status(204));
  }

  // The extension asks its own update address on the fake store.
  util::Error InstallWithUpdateURL(const std::string& path, const std::string& version = "1.0.0") {
    TestExtension extension = Ext("ext", R"({"runtime":{}})", {{"main.js", kUpdateScript}});
    extension.version = version;
    extension.update_url = store_.url() + path;
    return Install({extension});
  }

  int64_t SavedLastCheck() {
    const LibraryManifest library = ReadLibrary();
    const LibraryManifestExtension* entry = FindEntry(library, "ext");
    return entry ? entry->state.last_update_check : -1;
  }

  testsupport::FakeStore store_;
};

TEST_F(EngineUpdatesTest, ANewerVersionIsAnnouncedAndSaved) {
  StartEngine();
  store_.SetExtensionUpdates("ext", kTwoUpdates);
  ASSERT_TRUE(
      InstallWithUpdateURL(
          "/production/v1/extensions/EXTENSION_ID/updates?limit=UPDATE_LIMIT&offset=UPDATE_OFFSET")
          .ok());
  const int64_t before = UnixNow();
  auto updates = engine_->ExtensionGetUpdates("ext", 2, 0);
  ASSERT_TRUE(updates.ok()) << updates.error().Message();
  EXPECT_EQ(updates->total, 5);
  ASSERT_EQ(updates->list.size(), 2u);
  EXPECT_EQ(updates->list[0], (ExtensionUpdate{.version = "2.0.0", .version_name = "Two"}));
  EXPECT_EQ(log_->Count("ext: update 2.0.0"), 1u);
  EXPECT_EQ(analytics_->EventsNamed("control.kuv.extension.updates.found").size(), 1u);

  const LibraryManifest library = ReadLibrary();
  const LibraryManifestExtension* entry = FindEntry(library, "ext");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->state.last_update_version, "2.0.0");
  EXPECT_GE(entry->state.last_update_check, before);
  const auto request = store_.server().requests().back();
  EXPECT_THAT(request.target, HasSubstr("/production/v1/extensions/ext/updates?limit=2&offset=0"));
}

TEST_F(EngineUpdatesTest, NoNewerVersionAnnouncesNothing) {
  StartEngine();
  store_.SetExtensionUpdates("ext", kTwoUpdates);
  // The first listed version is the installed one.
  ASSERT_TRUE(InstallWithUpdateURL("/production/v1/extensions/EXTENSION_ID/updates", "2.0.0").ok());
  ASSERT_TRUE(engine_->ExtensionGetUpdates("ext", 1, 0).ok());
  EXPECT_EQ(log_->Count("ext: update 2.0.0"), 0u);
  EXPECT_TRUE(analytics_->EventsNamed("control.kuv.extension.updates.found").empty());
  EXPECT_EQ(engine_->ExtensionGetState("ext")->last_update_version, "");
  EXPECT_GT(SavedLastCheck(), 0);
}

TEST_F(EngineUpdatesTest, FailedDownloadsAreReturnedAndNotSaved) {
  StartEngine();
  for (const std::string path : {"/empty", "/production/v1/extensions/EXTENSION_ID/updates"}) {
    // No updates are set for "ext": the store answers 404.
    ASSERT_TRUE(InstallWithUpdateURL(path).ok());
    const int64_t saved = SavedLastCheck();
    auto updates = engine_->ExtensionGetUpdates("ext", 1, 0);
    ASSERT_FALSE(updates.ok()) << path;
    EXPECT_THAT(updates.error().Message(), StartsWith("failed to download extension updates: "));
    EXPECT_THAT(updates.error().Message(), HasSubstr(path == "/empty" ? "204" : "404"));
    // The extension's state has the new check time; the library does not.
    EXPECT_GT(engine_->ExtensionGetState("ext")->last_update_check, 0);
    EXPECT_EQ(SavedLastCheck(), saved);
  }
  EXPECT_TRUE(util::Is(engine_->ExtensionGetUpdates("nope", 1, 0).error(), ErrNotFound));
}

TEST_F(EngineUpdatesTest, TheStoreAddressFollowsTheMode) {
  for (const bool development : {false, true}) {
    Config config = MakeConfig();
    config.development = development;
    config.system.store = store_.Settings();
    auto engine = NewEngine(config, Services{logger_, session_}, options_);
    ASSERT_TRUE(engine.ok());
    // The agent cannot be asked: development mode means the staging store.
    EXPECT_THAT(
        (*engine)->GetStoreExtensionUpdateURL(),
        StartsWith(development ? store_.Settings().staging_url : store_.Settings().production_url));
    EXPECT_THAT((*engine)->GetStoreExtensionUpdateURL(),
                testing::EndsWith(
                    "/v1/extensions/EXTENSION_ID/updates?limit=UPDATE_LIMIT&offset=UPDATE_OFFSET"));
    (*engine)->Dispose();
  }
}

TEST_F(EngineUpdatesTest, ThePeriodicTaskChecksOnlyWhenTheLastCheckIsOld) {
  options_.update_tick = 20ms;
  options_.update_min_age_seconds = 3600;
  StartEngine();
  store_.SetExtensionUpdates("ext", kTwoUpdates);
  TestExtension fresh = Ext("fresh", "{}", {}, /*enabled=*/false);
  fresh.update_url = store_.url() + "/production/v1/extensions/ext/updates";
  LibraryManifestExtension fresh_entry = WriteExtension(fresh);
  fresh_entry.state.last_update_check = UnixNow();
  TestExtension stale = Ext("ext", R"({"runtime":{}})", {{"main.js", kUpdateScript}});
  stale.update_url = store_.url() + "/production/v1/extensions/ext/updates";
  WriteLibrary({fresh_entry, WriteExtension(stale)});
  ASSERT_TRUE(engine_->Reload().ok());

  ASSERT_TRUE(log_->WaitFor("ext: update 2.0.0"));
  ASSERT_TRUE(WaitUntil([&] { return SavedLastCheck() > 0; }));
  // One check: afterwards the last check is recent, and the fresh extension never checks.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log_->Count("ext: update 2.0.0"), 1u);
  EXPECT_EQ(store_.server().requests().size(), 1u);
  EXPECT_EQ(analytics_->EventsNamed("control.kuv.extension.updates.auto_check").size(), 1u);
}

// The update server's handler runs while the check waits for its answer. Engine calls
// made there must not wait for the check: with the engine's lock held over the
// download they would, until the download gave up.
TEST_F(EngineUpdatesTest, OtherOperationsGoOnWhileACheckWaitsForItsServer) {
  options_.update_timeout = 3s;
  StartEngine();
  bool answered_meanwhile = false;
  store_.server().Handle("GET", "/held", [&](const RecordedRequest&) {
    EXPECT_EQ(engine_->ExtensionGetList(10, 0).total, 1);
    EXPECT_FALSE(engine_->ModuleGetList(10, 0).list.empty());
    EXPECT_EQ(engine_->ExtensionInstallerGetList(10, 0, "").total, 0);
    EXPECT_TRUE(engine_->ExtensionGetState("ext").ok());
    EXPECT_TRUE(engine_->ExtensionGetModules("ext").ok());
    answered_meanwhile = true;
    return Reply::Json(200, kTwoUpdates);
  });
  ASSERT_TRUE(InstallWithUpdateURL("/held").ok());

  auto updates = engine_->ExtensionGetUpdates("ext", 1, 0);
  ASSERT_TRUE(updates.ok()) << updates.error().Message();
  EXPECT_TRUE(answered_meanwhile);
  EXPECT_EQ(updates->list.size(), 2u);
  EXPECT_EQ(log_->Count("ext: update 2.0.0"), 1u);
  EXPECT_EQ(engine_->ExtensionGetState("ext")->last_update_version, "2.0.0");
}

class UpdateMeanwhileTest;

// What happens to the extension while its check waits decides what the answer changes.
struct MeanwhileCase {
  std::string name;
  // Runs while the update server holds its answer.
  std::function<void(UpdateMeanwhileTest&)> meanwhile;
  bool found;             // the extension is still there
  bool applied;           // the new version is recorded, announced and saved
  bool scripts_notified;  // the running scripts hear of it
};

void PrintTo(const MeanwhileCase& c, std::ostream* os) { *os << c.name; }

class UpdateMeanwhileTest : public EngineUpdatesTest,
                            public testing::WithParamInterface<MeanwhileCase> {
 public:
  util::Error Disable() { return engine_->ExtensionDisable("ext"); }
  util::Error Uninstall() { return engine_->ExtensionUninstall("ext"); }
  util::Error ReloadEngine() { return engine_->Reload(); }
  // The extension's folder now holds another version, which its reload reads.
  util::Error ReloadWithVersion(const std::string& version) {
    TestExtension extension = Ext("ext", R"({"runtime":{}})", {{"main.js", kUpdateScript}});
    extension.version = version;
    extension.update_url = store_.url() + "/held";
    WriteExtension(extension);
    return engine_->ExtensionReload("ext");
  }
  // The library now lists another installation of the extension (installed later).
  util::Error Reinstall() {
    LibraryManifest library = ReadLibrary();
    for (LibraryManifestExtension& entry : library.extensions) entry.state.time_installed += 60;
    if (util::Error err = WriteLibraryManifest(library, dir_.path())) return err;
    return engine_->Reload();
  }
};

TEST_P(UpdateMeanwhileTest, TheAnswerIsAppliedOnlyToTheSameInstallation) {
  const MeanwhileCase& c = GetParam();
  options_.update_timeout = 3s;
  StartEngine();
  store_.server().Handle("GET", "/held", [&](const RecordedRequest&) {
    c.meanwhile(*this);
    return Reply::Json(200, kTwoUpdates);
  });
  ASSERT_TRUE(InstallWithUpdateURL("/held").ok());

  auto updates = engine_->ExtensionGetUpdates("ext", 1, 0);
  if (!c.found) {
    ASSERT_FALSE(updates.ok());
    EXPECT_TRUE(util::Is(updates.error(), ErrNotFound)) << updates.error().Message();
    EXPECT_EQ(FindEntry(ReadLibrary(), "ext"), nullptr);
  } else {
    // The caller gets the server's answer in every case.
    ASSERT_TRUE(updates.ok()) << updates.error().Message();
    EXPECT_EQ(updates->list.size(), 2u);
    EXPECT_EQ(engine_->ExtensionGetState("ext")->last_update_version, c.applied ? "2.0.0" : "");
    const LibraryManifest library = ReadLibrary();
    const LibraryManifestExtension* entry = FindEntry(library, "ext");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->state.last_update_version, c.applied ? "2.0.0" : "");
    if (c.applied) {
      EXPECT_GT(entry->state.last_update_check, 0);
    }
  }
  EXPECT_EQ(analytics_->EventsNamed("control.kuv.extension.updates.found").size(),
            c.applied ? 1u : 0u);
  EXPECT_EQ(log_->Count("ext: update 2.0.0"), c.scripts_notified ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, UpdateMeanwhileTest,
    testing::Values(
        MeanwhileCase{"Disabled", [](UpdateMeanwhileTest& t) { EXPECT_FALSE(t.Disable()); }, true,
                      true, false},
        MeanwhileCase{"Uninstalled", [](UpdateMeanwhileTest& t) { EXPECT_FALSE(t.Uninstall()); },
                      false, false, false},
        // Made again from the library, the same folder and version: still the same.
        MeanwhileCase{"EngineReloaded",
                      [](UpdateMeanwhileTest& t) { EXPECT_FALSE(t.ReloadEngine()); }, true, true,
                      true},
        MeanwhileCase{"ReloadedWithAnotherVersion",
                      [](UpdateMeanwhileTest& t) { EXPECT_FALSE(t.ReloadWithVersion("1.5.0")); },
                      true, false, false},
        MeanwhileCase{"Reinstalled", [](UpdateMeanwhileTest& t) { EXPECT_FALSE(t.Reinstall()); },
                      true, false, false}),
    [](const testing::TestParamInfo<MeanwhileCase>& info) { return info.param.name; });

// Four extensions whose server never answers: the periodic checks wait for it side by
// side, each on a task of its own, so all four requests are out before the first
// check could give up.
TEST_F(EngineUpdatesTest, PeriodicChecksOfSeveralExtensionsWaitSideBySide) {
  options_.update_tick = 20ms;
  options_.update_min_age_seconds = 3600;
  options_.update_timeout = 4s;
  StartEngine();
  store_.server().Handle("GET", "/silent", Reply::Json(200, kTwoUpdates).WithDelay(60s));
  std::vector<LibraryManifestExtension> entries;
  for (const std::string id : {"a", "b", "c", "d"}) {
    TestExtension extension = Ext(id, "{}", {}, /*enabled=*/false);
    extension.update_url = store_.url() + "/silent";
    entries.push_back(WriteExtension(extension));
  }
  WriteLibrary(entries);
  ASSERT_TRUE(engine_->Reload().ok());

  EXPECT_TRUE(store_.server().WaitForRequests(4, 3s))
      << store_.server().requests().size() << " of 4 checks started";
  // Nor do they keep the engine from answering.
  EXPECT_EQ(engine_->ExtensionGetList(10, 0).total, 4);
}

// Which store holds the update lists is a question to the local agent: the engine asks
// it without its lock, so a slow agent holds up only the caller.
class EngineAgentTest : public EngineUpdatesTest {
 protected:
  Config MakeConfig() const override {
    Config config = EngineUpdatesTest::MakeConfig();
    config.system.agent = agent_.Settings();
    config.system.store = store_.Settings();
    return config;
  }

  // The agent names the staging channel once other engine calls came through while it
  // was being asked; `asked` counts the questions.
  void AnswerStagingAfterListing(std::atomic<int>& asked) {
    agent_.server().Handle("GET", "/v1/pkg/apt-repository-get", [&](const RecordedRequest&) {
      EXPECT_EQ(engine_->ExtensionGetList(10, 0).total, 1);
      EXPECT_EQ(engine_->ExtensionInstallerGetList(10, 0, "").total, 0);
      ++asked;
      return Reply::Json(200,
                         R"({"repository":"deb https://repo.kuv.app/apt stable main staging\n"})");
    });
  }

  testsupport::FakeAgent agent_{dir_.path()};
};

TEST_F(EngineAgentTest, TheStoreIsChosenWithoutTheLock) {
  StartEngine();
  store_.SetExtensionUpdates("ext", kTwoUpdates);
  ASSERT_TRUE(Install({Ext("ext", "{}", {})}).ok());
  std::atomic<int> asked = 0;
  AnswerStagingAfterListing(asked);

  // An update check of the store's list.
  auto updates = engine_->ExtensionGetUpdates("ext", 1, 0);
  ASSERT_TRUE(updates.ok()) << updates.error().Message();
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(store_.server().requests().size(), 1u);
  EXPECT_THAT(store_.server().requests()[0].target, StartsWith("/staging/v1/extensions/ext/"));

  // An installer of an extension from the store, whose list comes from that store too.
  store_.server().ClearRequests();
  const std::string store_id(32, 'b');
  ASSERT_TRUE(engine_->ExtensionInstallerCreateID(store_id, "", {}).ok());
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(store_.server().WaitForRequests(1, 5s));
  EXPECT_THAT(store_.server().requests()[0].target,
              StartsWith("/staging/v1/extensions/" + store_id + "/"));
}

// A platform that asks for an update check while the agent takes its time: the check
// waits off the platform's connection.
class EnginePlatformCheckTest : public EngineAgentTest {
 protected:
  void SetUp() override {
    EngineAgentTest::SetUp();
    options_.module_loaders = &BuiltinModuleLoaders();
  }

  // Installs "ext" with the runtime module and connects the platform; the agent answers
  // the question of which store to ask only after `silence`.
  std::unique_ptr<testsupport::PlatformClient> StartWithSilentAgent(
      std::chrono::milliseconds silence) {
    StartEngine();
    store_.SetExtensionUpdates("ext", kTwoUpdates);
    EXPECT_TRUE(Install({Ext("ext", R"({"runtime":{}})", {{"main.js", ""}})}).ok());
    agent_.server().Handle(
        "GET", "/v1/pkg/apt-repository-get",
        Reply::Json(200, R"({"repository":"deb https://repo.kuv.app/apt stable main\n"})")
            .WithDelay(silence));
    return ConnectPlatform();
  }
};

TEST_F(EnginePlatformCheckTest, ALaterRequestIsAnsweredWhileTheCheckWaits) {
  auto platform = StartWithSilentAgent(2s);
  ASSERT_TRUE(platform);
  platform->SendText(
      R"({"method":"kuv.runtime.requestUpdateCheck","params":["ext"],"id":"check"})");
  ASSERT_TRUE(agent_.server().WaitForRequests(1, 5s));
  platform->SendText(R"({"method":"kuv.runtime.getManifest","params":["ext"],"id":"manifest"})");
  // The manifest's answer comes first, well before the agent speaks.
  const std::optional<std::string> first = platform->WaitForMessage(5s);
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, testing::EndsWith(R"(},"id":"manifest"})"));
  EXPECT_EQ(engine_->rpc()->Stats().pending_answers, 1u);
  // The check finds the update (the extension's event tells the platform), then
  // answers in the form and under the id it always had.
  EXPECT_EQ(platform->WaitForMessage(10s),
            R"({"method":"kuv.runtime.onUpdateAvailable.dispatch","params":["ext",)"
            R"({"version":"2.0.0","version_name":"Two"}]})");
  EXPECT_EQ(platform->WaitForMessage(10s),
            R"({"result":{"status":"update_available","details":{"version":"2.0.0",)"
            R"("version_name":"Two"}},"id":"check"})");
  EXPECT_TRUE(WaitUntil([&] { return engine_->rpc()->Stats().pending_answers == 0; }));
}

// A check under way when the engine goes answers no one: its answer is let go when the
// check ends, and nothing is sent or logged about it.
TEST_F(EnginePlatformCheckTest, ADisposeLetsTheWaitingAnswerGo) {
  constexpr auto kSilence = 1s;
  auto platform = StartWithSilentAgent(kSilence);
  ASSERT_TRUE(platform);
  platform->SendText(
      R"({"method":"kuv.runtime.requestUpdateCheck","params":["ext"],"id":"check"})");
  ASSERT_TRUE(agent_.server().WaitForRequests(1, 5s));
  ASSERT_EQ(engine_->rpc()->Stats().pending_answers, 1u);
  engine_->Dispose();
  EXPECT_TRUE(platform->WaitClosed(5s));
  EXPECT_TRUE(WaitUntil([&] { return engine_->rpc()->Stats().pending_answers == 0; },
                        kSilence + options_.update_timeout + 5s));
  EXPECT_EQ(LogCount("failed to process rpc request"), 0u) << Log();
}

// A check that waits for the agent's answer on which store to ask ends with the engine:
// Dispose cancels the question, so the check ends at once, well within Dispose's wait
// for the engine's work, and asks nothing more.
TEST_F(EngineAgentTest, DisposeEndsACheckThatWaitsForASilentAgent) {
  options_.update_timeout = 2s;
  StartEngine();
  ASSERT_TRUE(Install({Ext("ext", "{}", {})}).ok());
  for (const char* path : {"/v1/pkg/apt-repository-get", "/v1/pkg/yum-repository-get"}) {
    agent_.server().Handle("GET", path, Reply::Json(200, "{}").WithDelay(60s));
  }
  auto check =
      std::async(std::launch::async, [&] { return engine_->ExtensionGetUpdates("ext", 1, 0); });
  ASSERT_TRUE(agent_.server().WaitForRequests(1, 5s));

  const auto start = std::chrono::steady_clock::now();
  engine_->Dispose();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Only the answer to its caller is left of the check.
  EXPECT_EQ(check.wait_for(500ms), std::future_status::ready)
      << "the check went on after Dispose returned";
  EXPECT_FALSE(check.get().ok());
  EXPECT_EQ(agent_.server().requests().size(), 1u);
  EXPECT_TRUE(store_.server().requests().empty());
}

}  // namespace
}  // namespace kuv::enginetest
