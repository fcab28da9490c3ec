// The engine's installer operations end to end: real installers, packages served on
// 127.0.0.1 and the store's update list, through to running extensions and the library.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "kuv/api/errors.h"
#include "kuv/engine/engine_fixture.h"
#include "kuv/installer/installer_fixture.h"
#include "kuv/installer/phase_threads.h"
#include "support/fake_http_server.h"
#include "support/fake_store.h"
#include "support/fifo.h"
#include "support/gated_session.h"
#include "support/test_packages.h"
#include "util/signed_package.h"

namespace kuv::enginetest {
namespace {

using testsupport::ExtensionZip;
using testsupport::SignedPackage;
using testsupport::TestKey;
using testsupport::ZipFile;

// The key is made once and kept for the process, so KeyID(Key()) gives the same id on each call.
// The tests lean on this: two packages signed with Key() count as the same signer, and the later
// one updates the earlier in place instead of being a second extension.
const TestKey& Key() {
  static const TestKey key = TestKey::RSA(1024);
  return key;
}

// Works out the extension id that the engine gives to a package signed with `key`, from the public
// half alone. The tests use it to name the folder, the update list and the log lines before
// anything is installed.
std::string KeyID(const TestKey& key) {
  return *util::Validator(*util::RSADecodePublicKeyFromPKIX(key.PublicDER())).ExportID(32);
}

// Manifest members of an extension that runs one script using "runtime" and "alpha".
std::string Members(const std::string& extra = "") {
  // The text starts with a comma because it is spliced in after other manifest members, and
  // `extra` must start with one for the same reason. It sets up the choices an installer offers:
  // "alpha.read" is required, while "alpha.write" and the module "beta" are optional.
  return R"(,"scripts":["main.js"],"modules":{"runtime":{},)"
         R"("alpha":{"permissions":["alpha.read"],"optional_permissions":["alpha.write"]},)"
         R"("beta":{"optional":true}})" +
         extra;
}

// Builds an unsigned zip; SignedPackage wraps it where a signer is wanted. `version_text` goes
// only into the script's report, not into a manifest version, so Package("v1") shows up in the
// call log as "<id>: running v1", and that line tells which package's script ran.
std::string Package(const std::string& version_text, const std::string& extra = "") {
  return ExtensionZip("Packaged",
                      {ZipFile("main.js", "kuv.alpha.report('running " + version_text + "');")},
                      Members(extra));
}

int64_t NowSecondsForTest() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class EngineInstallerTest : public EngineTest {
 protected:
  // StartEngine calls this through the virtual, so the engine is built with the fake store's
  // settings. By then store_ exists, since SetUp runs after the whole fixture is constructed.
  Config MakeConfig() const override {
    Config config = EngineTest::MakeConfig();
    config.system.store = store_.Settings();
    return config;
  }

  // The engine is started here with options_ as they are at this moment. A derived fixture that
  // changes options_ or session_ has to do so before StartEngine, so it calls EngineTest::SetUp
  // and repeats the remaining steps instead of calling this one.
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
    // Builds the module loaders from an empty library.
    ASSERT_FALSE(engine_->Reload());
  }

  // Waits for the metadata phase; true when it succeeded.
  bool WaitMetadata(const std::string& installer_id) {
    util::Result<ExtensionInstallerState> state = engine_->ExtensionInstallerGetState(installer_id);
    EXPECT_TRUE(WaitUntil(
        [&] {
          // The lambda writes to the outer `state`, so after the wait it holds the last answer
          // seen. An installer that is gone gives no state, which counts as not finished: the wait
          // then runs its full 30 s.
          state = engine_->ExtensionInstallerGetState(installer_id);
          return state.ok() && !state->running;
        },
        30s));
    // A phase that failed has stopped running too, so the end of the wait alone proves nothing;
    // only the metadata flag tells success. On failure the message is the installer's own error,
    // or "gone" when the lookup found nothing.
    EXPECT_TRUE(state.ok() && state->metadata) << (state.ok() ? state->error : "gone");
    return state.ok() && state->metadata;
  }

  // Starts the install phase and waits for it to end; the final state.
  ExtensionInstallerState RunInstall(const std::string& installer_id) {
    // The wait below takes the first state that is not running as the end of the phase. It
    // therefore relies on the installer being marked as running by the time the start call
    // returns; were it marked later, the state from before the phase could be taken for the final
    // one.
    EXPECT_FALSE(engine_->ExtensionInstallerStart(installer_id));
    util::Result<ExtensionInstallerState> state = engine_->ExtensionInstallerGetState(installer_id);
    EXPECT_TRUE(WaitUntil(
        [&] {
          state = engine_->ExtensionInstallerGetState(installer_id);
          return state.ok() && !state->running;
        },
        30s));
    return state.ok() ? *state : ExtensionInstallerState{};
  }

  // Both phases and Finish with no optional choices; the finished metadata.
  ExtensionInstallerMetadata InstallFully(const util::Result<ExtensionInstallerState>& created) {
    // Takes the result of a create call directly, so a failed creation is reported here and
    // callers need no check of their own. Failures are not fatal: the test goes on with empty
    // metadata, so a caller that builds paths or lookups from the id should check it first.
    EXPECT_TRUE(created.ok()) << created.error().Message();
    if (!created.ok() || !WaitMetadata(created->id)) return {};
    const ExtensionInstallerState installed = RunInstall(created->id);
    EXPECT_TRUE(installed.completed) << installed.error;
    util::Result<ExtensionInstallerMetadata> finished =
        engine_->ExtensionInstallerFinish(created->id, std::nullopt, std::nullopt);
    EXPECT_TRUE(finished.ok()) << finished.error().Message();
    return finished.ok() ? *finished : ExtensionInstallerMetadata{};
  }

  // Installs version 1 of the signed test extension `id` by id and waits for it to run.
  void InstallSignedVersionOne(const std::string& id) {
    // Serves the package, points the store's list at it, and installs by id. The final ASSERT
    // leaves only this helper, not the test, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop there as well.
    packages_.ServeBytes("/v1.kuv", SignedPackage(Key(), Package("v1")));
    ServeUpdate(id, packages_.url() + "/v1.kuv");
    InstallFully(engine_->ExtensionInstallerCreateID(id, "", {}));
    ASSERT_TRUE(log_->WaitFor(id + ": running v1"));
  }

  // Updates `id` to version 2, whose folder is gone before the finish can move it in:
  // the finish fails, and the installer stays for another try or a cancel.
  void FailToFinishVersionTwo(const std::string& id) {
    // Both phases run to their end first, so that the only thing left to go wrong is the move in
    // the finish. Version 1 must already be installed, or there is nothing for the engine to fall
    // back to.
    packages_.ServeBytes("/v2.kuv", SignedPackage(Key(), Package("v2")));
    ServeUpdate(id, packages_.url() + "/v2.kuv");
    util::Result<ExtensionInstallerState> update = engine_->ExtensionInstallerCreateID(id, "", {});
    ASSERT_TRUE(update.ok());
    ASSERT_TRUE(WaitMetadata(update->id));
    ASSERT_TRUE(RunInstall(update->id).completed);
    // The path is asked for after the install phase and before the finish. Removing the folder at
    // this point takes away what the finish would move, while the installer itself still counts as
    // completed.
    std::filesystem::remove_all(
        engine_->ExtensionInstallerGetMetadata(update->id)->data.temporary_path);
    util::Result<ExtensionInstallerMetadata> failed =
        engine_->ExtensionInstallerFinish(update->id, std::nullopt, std::nullopt);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().Message().starts_with("failed to move to install path: "))
        << failed.error().Message();
    EXPECT_TRUE(engine_->ExtensionInstallerGetState(update->id).ok());
  }

  // The listed version is always "2.0", whatever the package is, so "v1" is offered under that
  // number too. Tests call this again with another address for the same id to make the next
  // package the one on offer.
  void ServeUpdate(const std::string& extension_id, const std::string& package_url) {
    store_.SetExtensionUpdates(extension_id, R"({"extensions":[{"id":")" + extension_id +
                                                 R"(","count":1,"updates":[{"version":"2.0",)"
                                                 R"("downloads":[{"download_url":")" +
                                                 package_url + R"("}]}]}]})");
  }

  // The two servers play separate parts: store_ answers which package is the update for an id, and
  // packages_ hands out the package bytes. Both are destroyed before the EngineTest destructor
  // disposes the engine, so the disposal must not need an answer from them.
  testsupport::FakeStore store_;
  testsupport::FakeHttpServer packages_;
};

TEST_F(EngineInstallerTest, FromAFolderWithChosenModulesAndPermissions) {
  dir_.WriteFile("mine/manifest.json", testsupport::ManifestJSON("Mine", "1.0.0", Members()));
  dir_.WriteFile("mine/main.js", "kuv.alpha.report('running mine');");
  util::Result<ExtensionInstallerState> created =
      engine_->ExtensionInstallerCreatePath(dir_.Join("mine"), {});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created->id.size(), 16u);
  ASSERT_TRUE(WaitMetadata(created->id));
  const ExtensionInstallerMetadata metadata = *engine_->ExtensionInstallerGetMetadata(created->id);
  EXPECT_TRUE(metadata.modules.contains("alpha"));
  // A finish is refused until the install phase has completed. The text is the same when that
  // phase has not even been started, as here, where only the metadata is loaded.
  EXPECT_EQ(
      engine_->ExtensionInstallerFinish(created->id, std::nullopt, std::nullopt).error().Message(),
      "installation is in progress");
  ASSERT_TRUE(RunInstall(created->id).completed);

  // One refused finish: the two optional choices as passed in, and the exact error. The rows share
  // one installer, which the successful finish below uses as well, so a refusal must leave it
  // completed and ready for another try.
  struct Refusal {
    std::optional<util::StringList> modules;
    std::optional<util::JsonObjectText> permissions;
    std::string error;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {util::StringList{"beta", "gamma"}, std::nullopt,
            "module gamma is missing from the manifest"},
           {std::nullopt, util::JsonObjectText(R"({"zeta":[]})"), "module zeta is not installed"},
           // Modules are checked in id order, the last of a repeated id counting.
           {std::nullopt,
            util::JsonObjectText(R"({"zeta":[],"alpha":["alpha.write"],"alpha":["alpha.nope"]})"),
            "permission alpha.nope does not exist in module alpha"},
       }) {
    // In the first row "beta" passes, being in the manifest, and "gamma" is what gets named. In
    // the third, "alpha" comes before "zeta" in id order and its last value is ["alpha.nope"], so
    // the error is about that permission and not about the missing module "zeta".
    EXPECT_EQ(
        engine_->ExtensionInstallerFinish(created->id, r.modules, r.permissions).error().Message(),
        r.error);
  }

  // Taken before the finish as a lower bound for the install time, in whole seconds like the saved
  // value. The check is "not earlier than", so a finish within the same second passes.
  const int64_t before = NowSecondsForTest();
  // The repeated "alpha" is the mirror of the refused row above: the last value is
  // ["alpha.write"], so the unknown "alpha.nope" before it is dropped and the finish succeeds.
  util::Result<ExtensionInstallerMetadata> finished = engine_->ExtensionInstallerFinish(
      created->id, util::StringList{"beta"},
      util::JsonObjectText(R"({"alpha":["alpha.nope"],"alpha":["alpha.write"]})"));
  ASSERT_TRUE(finished.ok()) << finished.error().Message();
  const std::string id = finished->data.extension_id;
  // A successful finish uses the installer up: its id is unknown from here on. The extension is
  // known by the id in the returned metadata.
  EXPECT_TRUE(Is(engine_->ExtensionInstallerGetState(created->id).error(), ErrNotFound));
  EXPECT_TRUE(log_->WaitFor(id + ": running mine"));
  EXPECT_TRUE(log_->WaitFor(id + ": onInstall"));

  const LibraryManifest library = ReadLibrary();
  const LibraryManifestExtension* entry = FindEntry(library, id);
  ASSERT_NE(entry, nullptr);
  // A folder is installed in place: the saved path is the user's own folder, marked as external,
  // and not one below "extensions". Nothing signed it, so the public key stays empty.
  EXPECT_EQ(entry->state.path, dir_.Join("mine"));
  EXPECT_TRUE(entry->state.path_external);
  EXPECT_TRUE(entry->state.enabled);
  EXPECT_EQ(entry->state.public_key, "");
  EXPECT_GE(entry->state.time_installed, before);
  EXPECT_EQ(entry->state.installed_size, finished->data.install_size);
  ASSERT_TRUE(entry->modules.has_value());
  const std::set<std::string> loaded(entry->modules->begin(), entry->modules->end());
  EXPECT_TRUE(loaded.contains("beta"));
  ASSERT_TRUE(entry->permissions.has_value());
  // Saved as the extension's view shows them: the required permission too.
  const std::set<std::string> granted(entry->permissions->at("alpha").begin(),
                                      entry->permissions->at("alpha").end());
  // The finish named only "alpha.write". "alpha.read" is added because the manifest requires it,
  // which makes two entries; comparing as sets leaves their order open.
  EXPECT_EQ(granted, (std::set<std::string>{"alpha.read", "alpha.write"}));
}

// An engine whose scripts may run only briefly without returning.
class EngineInstallerRunLimitTest : public EngineInstallerTest {
 protected:
  // Skips EngineInstallerTest::SetUp on purpose: that one starts the engine, and the run limit has
  // to be in options_ before StartEngine hands them over.
  void SetUp() override {
    EngineTest::SetUp();
    options_.script_run_limit = 300ms;
    StartEngine();
    ASSERT_FALSE(engine_->Reload());
  }
};

// The finish does not wait for ever on a script that never returns: it installs the
// extension, stops the script, and answers with why the extension is disabled.
TEST_F(EngineInstallerRunLimitTest, AFinishWhoseScriptNeverReturnsFailsWithTheLimit) {
  // The 300 ms in the text is script_run_limit from SetUp; change the two together.
  constexpr const char* kStopped =
      "scripts stopped: a script ran longer than 300 ms without returning";
  struct Case {
    std::string name;
    std::string script;
  };
  // The two scripts get stuck at different points of the finish. "spin-top" does not get past its
  // first run; "spin-install" loads normally and hangs only in its onInstall listener, when the
  // install event reaches it.
  const Case cases[] = {
      {"spin-top", "for (;;) {}"},
      {"spin-install", "kuv.runtime.onInstall.addListener(() => { for (;;) {} });"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile(c.name + "/manifest.json",
                   testsupport::ManifestJSON("Spin " + c.name, "1.0.0", Members()));
    dir_.WriteFile(c.name + "/main.js", c.script);
    util::Result<ExtensionInstallerState> created =
        engine_->ExtensionInstallerCreatePath(dir_.Join(c.name), {});
    ASSERT_TRUE(created.ok()) << created.error().Message();
    ASSERT_TRUE(WaitMetadata(created->id));
    // Read from the installer before the finish, because a failed finish returns an error and no
    // metadata to take the id from.
    const std::string id = engine_->ExtensionInstallerGetMetadata(created->id)->data.extension_id;
    ASSERT_TRUE(RunInstall(created->id).completed);

    util::Result<ExtensionInstallerMetadata> finished =
        engine_->ExtensionInstallerFinish(created->id, std::nullopt, std::nullopt);
    // The finish reports a failure although the extension is installed. The checks below separate
    // the two: the engine knows the id, keeps it disabled with the same error text, and has saved
    // it in the library.
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().Message(), kStopped);
    const util::Result<ExtensionState> state = engine_->ExtensionGetState(id);
    ASSERT_TRUE(state.ok()) << state.error().Message();
    EXPECT_FALSE(state->enabled);
    EXPECT_TRUE(state->has_error);
    EXPECT_EQ(*engine_->ExtensionGetError(id), kStopped);
    const LibraryManifest library = ReadLibrary();
    const LibraryManifestExtension* saved = FindEntry(library, id);
    ASSERT_NE(saved, nullptr) << "installed and saved all the same";
    EXPECT_FALSE(saved->state.enabled);
  }
}

// A finish that fails makes the installed version again from its library entry; should
// its script now be stopped at a limit, that stop is saved and logged as any other.
TEST_F(EngineInstallerRunLimitTest, AStopWhileTheInstalledVersionIsMadeAgainIsSaved) {
  const std::string id = KeyID(Key());
  ASSERT_NO_FATAL_FAILURE(InstallSignedVersionOne(id));
  // Version 1 is already running from what it loaded, so changing its file has no effect yet. The
  // endless loop starts only when the failed finish makes the extension again from its folder and
  // runs main.js anew.
  dir_.WriteFile("extensions/" + id + "/main.js", "for (;;) {}");
  ASSERT_NO_FATAL_FAILURE(FailToFinishVersionTwo(id));

  constexpr const char* kStopped =
      "scripts stopped: a script ran longer than 300 ms without returning";
  // Read without waiting, so the stop must be over and recorded by the time the failed finish has
  // returned.
  EXPECT_EQ(*engine_->ExtensionGetError(id), kStopped);
  const LibraryManifest library = ReadLibrary();
  const LibraryManifestExtension* saved = FindEntry(library, id);
  ASSERT_NE(saved, nullptr);
  EXPECT_FALSE(saved->state.enabled);
  EXPECT_TRUE(saved->state.has_error);
  // Exactly one line: the stop must be logged, but not a second time by the failing finish around
  // it.
  EXPECT_EQ(LogCount("ERROR extension " + id + ": " + kStopped), 1u) << Log();
}

TEST_F(EngineInstallerTest, FromAPackageFileAndPackageURLs) {
  const std::string signed_package = SignedPackage(Key(), Package("signed"));
  // Without ranges the server can only hand out the file as a whole, so the two addresses take the
  // installer through both ways of reading a package.
  testsupport::ServeOptions no_ranges;
  no_ranges.ranges = false;
  packages_.ServeBytes("/ranged.kuv", SignedPackage(Key(), Package("ranged")));
  packages_.ServeBytes("/whole.zip", Package("whole"), no_ranges);

  const ExtensionInstallerMetadata from_file = InstallFully(
      engine_->ExtensionInstallerCreatePath(dir_.WriteFile("in/p.kuv", signed_package), {}));
  // For a signed package the id comes from the signer's key, and the files go into the folder of
  // that id below "extensions", unlike a folder install, which stays where it is.
  EXPECT_EQ(from_file.data.extension_id, KeyID(Key()));
  EXPECT_EQ(from_file.data.install_path, ExtensionPath(KeyID(Key())));
  EXPECT_TRUE(log_->WaitFor(KeyID(Key()) + ": running signed"));

  // The same signer again, from a server that reads by ranges: an update in place.
  const ExtensionInstallerMetadata ranged =
      InstallFully(engine_->ExtensionInstallerCreateURL(packages_.url() + "/ranged.kuv", "", {}));
  EXPECT_EQ(ranged.data.extension_id, KeyID(Key()));
  EXPECT_TRUE(log_->WaitFor(KeyID(Key()) + ": running ranged"));
  EXPECT_EQ(testsupport::ReadFile(ExtensionPath(KeyID(Key())) + "/main.js"),
            "kuv.alpha.report('running ranged');");

  const ExtensionInstallerMetadata whole =
      InstallFully(engine_->ExtensionInstallerCreateURL(packages_.url() + "/whole.zip", "", {}));
  EXPECT_TRUE(log_->WaitFor(whole.data.extension_id + ": running whole"));
  // Three installs leave two extensions: the file and the ranged package share a signer and
  // therefore an id, and the unsigned one has its own. None of the finishes may leave work files
  // in "tmp".
  EXPECT_EQ(engine_->ExtensionGetList(10, 0).total, 2);
  EXPECT_TRUE(testsupport::ListTree(dir_.Join("tmp")).empty());
  const LibraryManifest library = ReadLibrary();
  ASSERT_NE(FindEntry(library, KeyID(Key())), nullptr);
  EXPECT_FALSE(FindEntry(library, KeyID(Key()))->state.public_key.empty());
  EXPECT_FALSE(FindEntry(library, KeyID(Key()))->state.path_external);
}

TEST_F(EngineInstallerTest, ByIdFromTheStoreAndFromAnUpdateURL) {
  const std::string id = KeyID(Key());
  packages_.ServeBytes("/v1.kuv", SignedPackage(Key(), Package("v1")));
  ServeUpdate(id, packages_.url() + "/v1.kuv");
  const ExtensionInstallerMetadata first =
      InstallFully(engine_->ExtensionInstallerCreateID(id, "", {"128"}));
  EXPECT_EQ(first.data.install_path, ExtensionPath(id));
  EXPECT_TRUE(log_->WaitFor(id + ": running v1"));
  // Exactly one request shows that creating by id asked the store, under this path, for the update
  // list.
  EXPECT_EQ(
      store_.server().RequestsTo("GET", "/production/v1/extensions/" + id + "/updates").size(), 1u);

  // The installed manifest names its own update list, which is used from now on.
  packages_.ServeBytes("/v2.kuv",
                       SignedPackage(Key(), Package("v2", R"(,"update_url":")" + packages_.url() +
                                                              R"(/list/EXTENSION_ID")")));
  // Still served through the store, because version 1 names no update list. Version 2 does, with
  // EXTENSION_ID in the address as a placeholder for the id.
  ServeUpdate(id, packages_.url() + "/v2.kuv");
  InstallFully(engine_->ExtensionInstallerCreateID(id, "", {}));
  EXPECT_TRUE(log_->WaitFor(id + ": running v2"));

  packages_.ServeBytes("/v3.kuv", SignedPackage(Key(), Package("v3")));
  // Answers at the address with the real id in place of EXTENSION_ID. The store still offers
  // version 2 at this point, so "running v3" can only come from this list.
  packages_.Handle("GET", "/list/" + id,
                   testsupport::Reply::Json(200, R"({"extensions":[{"updates":[{"version":"3",)"
                                                 R"("downloads":[{"download_url":")" +
                                                     packages_.url() + R"(/v3.kuv"}]}]}]})"));
  InstallFully(engine_->ExtensionInstallerCreateID(id, "", {}));
  EXPECT_TRUE(log_->WaitFor(id + ": running v3"));
  EXPECT_EQ(engine_->ExtensionGetState(id)->path, ExtensionPath(id));

  util::Result<ExtensionInstallerState> bad = engine_->ExtensionInstallerCreateID("../x", "", {});
  EXPECT_EQ(bad.error().Message(),
            "failed to create extension updater via id ../x: invalid extension id ../x");
}

TEST_F(EngineInstallerTest, SignedExtensionIsNotReplacedByAnUnsignedPackage) {
  const std::string id = KeyID(Key());
  packages_.ServeBytes("/signed.kuv", SignedPackage(Key(), Package("signed")));
  packages_.ServeBytes("/unsigned.zip", Package("unsigned"));
  ServeUpdate(id, packages_.url() + "/signed.kuv");
  InstallFully(engine_->ExtensionInstallerCreateID(id, "", {}));

  ServeUpdate(id, packages_.url() + "/unsigned.zip");
  util::Result<ExtensionInstallerState> update = engine_->ExtensionInstallerCreateID(id, "", {});
  ASSERT_TRUE(update.ok());
  ASSERT_TRUE(WaitMetadata(update->id));
  // The missing signature does not stop the metadata phase; the refusal comes when the install is
  // started. The installed extension has a saved key, and the package brings none that matches it.
  EXPECT_EQ(engine_->ExtensionInstallerStart(update->id).Message(), "public key mismatch");
  EXPECT_TRUE(log_->WaitFor(id + ": running signed"));
  // A refused start leaves the installer in place until it is cancelled. The first cancel removes
  // it, and the second finds nothing.
  EXPECT_FALSE(engine_->ExtensionInstallerCancel(update->id));
  EXPECT_TRUE(Is(engine_->ExtensionInstallerCancel(update->id), ErrNotFound));
}

// When the new version cannot be moved in, the old one keeps its folder and runs again.
TEST_F(EngineInstallerTest, FailedFinishKeepsTheInstalledVersionRunning) {
  const std::string id = KeyID(Key());
  ASSERT_NO_FATAL_FAILURE(InstallSignedVersionOne(id));
  ASSERT_NO_FATAL_FAILURE(FailToFinishVersionTwo(id));
  // The count tells a restart from a version that was simply left running: one line from the first
  // install and a second one after the failed finish.
  EXPECT_TRUE(WaitUntil([&] { return log_->Count(id + ": running v1") == 2; }));
  EXPECT_TRUE(engine_->ExtensionGetState(id).ok());
  EXPECT_EQ(testsupport::ReadFile(ExtensionPath(id) + "/main.js"),
            "kuv.alpha.report('running v1');");
}

// An extension installed from the user's own folder is updated into the extensions
// folder; the user's folder is left exactly as it was.
TEST_F(EngineInstallerTest, UpdateByIdOfAFolderInstallLeavesTheFolderAlone) {
  dir_.WriteFile("mine/manifest.json", testsupport::ManifestJSON("Mine", "1.0.0", Members()));
  dir_.WriteFile("mine/main.js", "kuv.alpha.report('running mine');");
  const ExtensionInstallerMetadata folder =
      InstallFully(engine_->ExtensionInstallerCreatePath(dir_.Join("mine"), {}));
  const std::string id = folder.data.extension_id;

  // This package is unsigned, yet it may replace the extension: a folder install has no saved
  // public key to match, in contrast to the signed extension in the test above.
  packages_.ServeBytes("/update.zip", Package("update"));
  ServeUpdate(id, packages_.url() + "/update.zip");
  const ExtensionInstallerMetadata update =
      InstallFully(engine_->ExtensionInstallerCreateID(id, "", {}));
  EXPECT_EQ(update.data.install_path, ExtensionPath(id));
  EXPECT_TRUE(log_->WaitFor(id + ": running update"));
  // Checks the names in the user's folder and then the script's content, so that an added, removed
  // or rewritten file is noticed. The update's own files are in the extensions folder, which is
  // now the saved path and no longer external.
  EXPECT_EQ(testsupport::ListTree(dir_.Join("mine")),
            (std::vector<std::string>{"main.js", "manifest.json"}));
  EXPECT_EQ(testsupport::ReadFile(dir_.Join("mine/main.js")), "kuv.alpha.report('running mine');");
  const ExtensionState state = *engine_->ExtensionGetState(id);
  EXPECT_EQ(state.path, ExtensionPath(id));
  EXPECT_FALSE(state.path_external);
  EXPECT_EQ(FindEntry(ReadLibrary(), id)->state.path, ExtensionPath(id));
}

TEST_F(EngineInstallerTest, ListingLookupsAndCancel) {
  packages_.ServeBytes("/a.zip", Package("a"));
  // The delayed answer keeps the fourth installer in its metadata phase. The checks on a loading
  // installer below have to be done within these 2 s.
  packages_.Handle("HEAD", "/slow.zip", testsupport::Reply::Status(200).WithDelay(2s));
  std::vector<std::string> ready;
  for (int i = 0; i < 3; ++i) {
    util::Result<ExtensionInstallerState> made =
        engine_->ExtensionInstallerCreateURL(packages_.url() + "/a.zip", "", {});
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(WaitMetadata(made->id));
    ready.push_back(made->id);
  }
  util::Result<ExtensionInstallerState> loading =
      engine_->ExtensionInstallerCreateURL(packages_.url() + "/slow.zip", "", {});
  ASSERT_TRUE(loading.ok());
  EXPECT_TRUE(loading->running);
  // Without metadata neither the install nor the finish is possible, each with its own error.
  // Asking for the metadata gives ErrNotFound although the installer itself exists.
  EXPECT_EQ(engine_->ExtensionInstallerStart(loading->id).Message(), "metadata is not loaded");
  EXPECT_EQ(
      engine_->ExtensionInstallerFinish(loading->id, std::nullopt, std::nullopt).error().Message(),
      "installer has no metadata");
  EXPECT_TRUE(Is(engine_->ExtensionInstallerGetMetadata(loading->id).error(), ErrNotFound));

  // The three ready installers hold the same unsigned package, but each has its own extension id,
  // so this id picks out exactly one of them.
  const std::string wanted = engine_->ExtensionInstallerGetMetadata(ready[1])->data.extension_id;
  Page<ExtensionInstallerState> all = engine_->ExtensionInstallerGetList(10, 0, "");
  EXPECT_EQ(all.total, 4);
  EXPECT_EQ(all.list.size(), 4u);
  // A limit of 0 is raised to one entry; it means neither "none" nor "no limit".
  EXPECT_EQ(engine_->ExtensionInstallerGetList(0, 0, "").list.size(), 1u);
  Page<ExtensionInstallerState> one = engine_->ExtensionInstallerGetList(10, 0, wanted);
  ASSERT_EQ(one.list.size(), 1u);
  EXPECT_EQ(one.list[0].id, ready[1]);
  // The total counts the installers before the filter: one is listed, four exist.
  EXPECT_EQ(one.total, 4);
  // The offset skips installers of any extension before the filter applies.
  size_t position = 0;
  while (position < all.list.size() && all.list[position].id != ready[1]) ++position;
  // The position is looked up because the list's order is not assumed. If the wanted installer is
  // at 2 of 4, offset 2 leaves it as the first candidate and the filter finds it; offset 3 leaves
  // only the last, which does not match.
  ASSERT_LT(position, all.list.size());
  EXPECT_EQ(
      engine_->ExtensionInstallerGetList(10, static_cast<int64_t>(position), wanted).list.size(),
      1u);
  EXPECT_EQ(engine_->ExtensionInstallerGetList(10, static_cast<int64_t>(position + 1), wanted)
                .list.size(),
            0u);

  for (const std::string& id : ready) EXPECT_FALSE(engine_->ExtensionInstallerCancel(id));
  EXPECT_FALSE(engine_->ExtensionInstallerCancel(loading->id));
  EXPECT_EQ(engine_->ExtensionInstallerGetList(10, 0, "").total, 0);
  // The list is empty as soon as the cancels return, but a phase may still be clearing up, so the
  // folder is given time to become empty.
  EXPECT_TRUE(testsupport::WaitForEmptyTree(dir_.Join("tmp")).empty());
  // An id that was never given out and one that was cancelled must look the same to each
  // operation.
  for (const std::string& unknown : {std::string("nope"), ready[0]}) {
    EXPECT_TRUE(Is(engine_->ExtensionInstallerGetState(unknown).error(), ErrNotFound));
    EXPECT_TRUE(Is(engine_->ExtensionInstallerGetMetadata(unknown).error(), ErrNotFound));
    EXPECT_TRUE(Is(engine_->ExtensionInstallerStart(unknown), ErrNotFound));
    EXPECT_TRUE(Is(engine_->ExtensionInstallerFinish(unknown, {}, {}).error(), ErrNotFound));
    EXPECT_TRUE(Is(engine_->ExtensionInstallerCancel(unknown), ErrNotFound));
  }
}

TEST_F(EngineInstallerTest, CreationFailuresAndDisposal) {
  EXPECT_EQ(engine_->ExtensionInstallerCreatePath(dir_.Join("none"), {}).error().Message(),
            "failed to create path extension installer via path " + dir_.Join("none") +
                ": path does not exist: stat " + dir_.Join("none") + ": no such file or directory");
  // The error is about the version and not about a failed connection: a plain package address
  // cannot offer a choice of versions, and that is settled at creation, so nothing has to listen
  // there.
  EXPECT_EQ(
      engine_->ExtensionInstallerCreateURL("http://127.0.0.1:1/p.zip", "1", {}).error().Message(),
      "failed to create extension installer via url http://127.0.0.1:1/p.zip: cannot "
      "download version 1 from a file");
  // Disposal cancels what is still running and leaves nothing in "tmp".
  packages_.Handle("HEAD", "/slow.zip", testsupport::Reply::Status(200).WithDelay(3s));
  ASSERT_TRUE(engine_->ExtensionInstallerCreateURL(packages_.url() + "/slow.zip", "", {}).ok());
  engine_->Dispose();
  // Its phase has ended by then: none may still run when the process exits.
  EXPECT_TRUE(PhaseThreads::WaitAllEnded(0ms));
  EXPECT_TRUE(testsupport::WaitForEmptyTree(dir_.Join("tmp")).empty());
  EXPECT_EQ(engine_->ExtensionInstallerGetList(10, 0, "").total, 0);
}

// Files named from outside that are not regular files would hold the phase, or the engine
// under its lock, in their open for good: a package, and the script of a folder
// installed in place, the latter at every later start too.
TEST_F(EngineInstallerTest, FilesThatAreNotRegularAreRefusedAndHoldNothing) {
  const testsupport::Fifo package(dir_.Join("fifo.zip"));
  util::Result<ExtensionInstallerState> fifo =
      engine_->ExtensionInstallerCreatePath(package.path(), {});
  ASSERT_TRUE(fifo.ok()) << fifo.error().Message();
  // Waits by hand because WaitMetadata expects success, and here the phase has to end with an
  // error. Creation itself succeeded: the file is opened only in the phase.
  util::Result<ExtensionInstallerState> state = engine_->ExtensionInstallerGetState(fifo->id);
  EXPECT_TRUE(WaitUntil(
      [&] {
        state = engine_->ExtensionInstallerGetState(fifo->id);
        return state.ok() && !state->running;
      },
      30s));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->error,
            "failed to open zip file: open " + package.path() + ": not a regular file");
  EXPECT_FALSE(engine_->ExtensionInstallerCancel(fifo->id));

  const std::string folder = dir_.Join("mine");
  dir_.WriteFile("mine/manifest.json", testsupport::ManifestJSON("Mine", "1.0.0", Members()));
  const testsupport::Fifo script(dir_.Join("mine/main.js"));
  const ExtensionInstallerMetadata installed =
      InstallFully(engine_->ExtensionInstallerCreatePath(folder, {}));
  const std::string id = installed.data.extension_id;
  // InstallFully gives an empty id when a step failed, and the lookups below would then be about
  // nothing. The finish does succeed here: a script that cannot be opened is reported as the
  // extension's error.
  ASSERT_FALSE(id.empty());
  const std::string refused = "open " + script.path() + ": not a regular file";
  util::Result<std::string> error = engine_->ExtensionGetError(id);
  ASSERT_TRUE(error.ok()) << error.error().Message();
  EXPECT_NE(error->find(refused), std::string::npos) << *error;
  EXPECT_NE(Log().find(refused), std::string::npos) << "logged at finish";

  // The failed script disabled the extension; enabled again, it is loaded at every start.
  LibraryManifest library = ReadLibrary();
  ASSERT_EQ(library.extensions.size(), 1u);
  EXPECT_FALSE(library.extensions[0].state.enabled);
  // The change is written to the library file behind the engine's back, so it takes effect only
  // with the reload that follows. That reload tries the pipe again and must report success, with
  // the failure kept to the one extension.
  library.extensions[0].state.enabled = true;
  ASSERT_FALSE(WriteLibraryManifest(library, dir_.path()));
  EXPECT_FALSE(engine_->Reload());
  error = engine_->ExtensionGetError(id);
  ASSERT_TRUE(error.ok()) << error.error().Message();
  EXPECT_NE(error->find(refused), std::string::npos) << *error;
  EXPECT_EQ(engine_->ExtensionGetList(10, 0).total, 1);
  // Checked last, after the finish and the reload: neither pipe may have been opened for reading
  // at any point, not even briefly.
  EXPECT_FALSE(package.released_a_reader());
  EXPECT_FALSE(script.released_a_reader());
}

// A phase stuck where no stop reaches it holds no engine call: cancelling it and the
// engine's disposal return, the other operations go on, and the phase removes its work
// files once it comes free.
class EngineStuckInstallerTest : public EngineInstallerTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The gated session wraps the recording one and must be in place before StartEngine, which
    // passes session_ to the engine. From then on a phase that reports the gate's event is held
    // inside that call.
    session_ = std::make_shared<testsupport::GatedSession>(session_, gate_);
    StartEngine();
    ASSERT_FALSE(engine_->Reload());
  }

  // Runs before the destructors, also when a test stopped at a failed ASSERT. A phase still held
  // at the gate comes free here, before the EngineTest destructor disposes the engine.
  void TearDown() override { gate_->Open(); }

  const std::shared_ptr<testsupport::EventGate> gate_ =
      std::make_shared<testsupport::EventGate>("control.kuv.extension_installer.load_metadata.zip");
};

TEST_F(EngineStuckInstallerTest, CancelAndDisposeNeverWaitForAPhase) {
  const std::string package = dir_.WriteFile("in/p.zip", Package("stuck"));
  util::Result<ExtensionInstallerState> stuck = engine_->ExtensionInstallerCreatePath(package, {});
  ASSERT_TRUE(stuck.ok()) << stuck.error().Message();
  // The cancel is worth testing only once the phase is really stuck; before that it could end the
  // phase in the ordinary way.
  ASSERT_TRUE(gate_->WaitUntilHeld(30s));

  // Run on another thread so that a cancel that blocks becomes a failed check after 10 s and not a
  // test that hangs.
  auto cancel =
      std::async(std::launch::async, [&] { return engine_->ExtensionInstallerCancel(stuck->id); });
  const bool cancel_returned = cancel.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(cancel_returned) << "the cancel waited for the phase";
  // The phase must come free before anything below can go on when the cancel waits.
  if (!cancel_returned) gate_->Open();
  EXPECT_FALSE(cancel.get());
  EXPECT_EQ(engine_->ExtensionInstallerGetList(10, 0, "").total, 0);
  EXPECT_EQ(engine_->ExtensionGetList(10, 0).total, 0);

  // Adds a second installer, so that the disposal meets one that was not cancelled besides the
  // first phase, which is still at the gate.
  util::Result<ExtensionInstallerState> second = engine_->ExtensionInstallerCreatePath(package, {});
  ASSERT_TRUE(second.ok()) << second.error().Message();
  auto dispose = std::async(std::launch::async, [&] { engine_->Dispose(); });
  const bool dispose_returned = dispose.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(dispose_returned) << "the disposal waited for the phase";
  // Opened only after the disposal has been judged. The work files can go only now, when the held
  // phase continues, which is why the check below waits for the folder to become empty.
  gate_->Open();
  dispose.wait();
  EXPECT_TRUE(testsupport::WaitForEmptyTree(dir_.Join("tmp")).empty());
}

// Two disposals at once, while the end waits its grace (2 s) for a phase stuck where no
// stop reaches it: neither returns before the engine is disposed, and the second returns
// with the first, not the first's whole wait before it.
TEST_F(EngineStuckInstallerTest, TwoDisposalsAtOnceReturnTogether) {
  const std::string package = dir_.WriteFile("in/p.zip", Package("stuck"));
  ASSERT_TRUE(engine_->ExtensionInstallerCreatePath(package, {}).ok());
  ASSERT_TRUE(gate_->WaitUntilHeld(30s));

  // Reads the flag under the engine's lock right after its own Dispose call, so each thread
  // reports whether the engine was disposed at the moment its call returned.
  const auto dispose = [&] {
    engine_->Dispose();
    const Engine::Lock lock = engine_->AcquireLock();
    return engine_->disposed();
  };
  std::future<bool> first = std::async(std::launch::async, dispose);
  std::future<bool> second = std::async(std::launch::async, dispose);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return first.wait_for(0s) == std::future_status::ready ||
               second.wait_for(0s) == std::future_status::ready;
      },
      10s));
  // One disposal has returned by now, and the other gets 1 s more. That is below the 2 s grace, so
  // a second disposal that began its own wait only after the first had finished would miss it.
  EXPECT_EQ(first.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

}  // namespace
}  // namespace kuv::enginetest
