// Update checks against the store: on request and from the periodic task.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kuv/api/errors.h"
#include "kuv/engine/engine_fixture.h"
#include "kuv/engine/update_task.h"
#include "support/fake_store.h"

namespace kuv::enginetest {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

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

}  // namespace
}  // namespace kuv::enginetest
