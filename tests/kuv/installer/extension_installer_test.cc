/*
 * Drives the extension installer through its whole life against temporary folders, a local HTTP
 * server and a fake store. Creating an installer starts a metadata phase, Start begins the install
 * phase once metadata is there, and Finish puts a completed install at its final path. The tests
 * wait for each phase to go idle, then compare the state, exact error texts, recorded analytics
 * and the files left on disk. Cancel may come at any point, and the removal of work files can
 * follow later, so those checks wait for an empty tree.
 */
#include "kuv/installer/extension_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kuv/installer/installer_fixture.h"
#include "support/fake_http_server.h"
#include "support/fake_store.h"
#include "support/fifo.h"
#include "support/gated_session.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"
#include "support/test_packages.h"
#include "support/test_scale.h"
#include "util/http_client.h"
#include "util/random_id.h"
#include "util/signed_package.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;
using testsupport::BuildZip;
using testsupport::ExtensionZip;
using testsupport::FakeHttpServer;
using testsupport::InstallerPlace;
using testsupport::ListTree;
using testsupport::ReadFile;
using testsupport::ServeOptions;
using testsupport::SignedPackage;
using testsupport::TestKey;
using testsupport::WaitForState;
using testsupport::WaitIdle;
using testsupport::ZipFile;

// Generated on first use and then kept for the whole process, so ids derived from it agree between
// calls.
const TestKey& Key() {
  static const TestKey key = TestKey::RSA(1024);
  return key;
}

// A second, separately generated pair, used where a package or an id must belong to somebody else.
const TestKey& OtherKey() {
  static const TestKey key = TestKey::RSA(1024);
  return key;
}

// Computes the extension id expected for a package of this key: the DER public key is decoded and
// exported as an id of length 32.
std::string KeyID(const TestKey& key) {
  return *util::Validator(*util::RSADecodePublicKeyFromPKIX(key.PublicDER())).ExportID(32);
}

// Gives the PEM text that the installer should report as public_key; the key is decoded and
// encoded again so that the comparison is with the library's own formatting.
std::string KeyPEM(const TestKey& key) {
  return *util::RSAEncodePublicKeyToPEM(*util::RSADecodePublicKeyFromPKIX(key.PublicDER()));
}

// Each test gets a new fixture object and with it a new place_, so the folders and recorded
// analytics start afresh. The id counter is static and runs on.
class ExtensionInstallerTest : public ::testing::Test {
 protected:
  // A refused construction is recorded as a test failure and gives null. Tests that expect a
  // refusal call the factory function directly instead.
  std::shared_ptr<IExtensionInstaller> FromPath(const std::string& path,
                                                const util::StringList& icons = {}) {
    util::Result<std::shared_ptr<IExtensionInstaller>> made =
        NewExtensionInstallerPath(place_.Environment(), NextID(), path, icons);
    EXPECT_TRUE(made.ok()) << made.error().Message();
    return made.ok() ? *made : nullptr;
  }

  std::shared_ptr<IExtensionInstaller> FromURL(const std::string& url,
                                               const std::string& extension_id = "",
                                               const std::string& path = "",
                                               const util::StringList& icons = {}) {
    // The empty string after the URL is the version, which none of this helper's callers choose.
    util::Result<std::shared_ptr<IExtensionInstaller>> made = NewExtensionInstallerURL(
        place_.Environment(), NextID(), url, "", extension_id, path, icons);
    EXPECT_TRUE(made.ok()) << made.error().Message();
    return made.ok() ? *made : nullptr;
  }

  // Runs both phases; the state after the install phase.
  ExtensionInstallerState Install(IExtensionInstaller& installer) {
    // Also works when the metadata phase is already over, so a test may look at the metadata first
    // and then call this on the same installer.
    const ExtensionInstallerState loaded = WaitIdle(installer);
    // After a failed metadata phase there is nothing to start; the caller gets that phase's state
    // with its error.
    if (!loaded.metadata) return loaded;
    EXPECT_FALSE(installer.Start()) << "start";
    return WaitIdle(installer);
  }

  // Builds sixteen characters: the first call gives "installeraaaaaaa", the next
  // "installerbbbbbbb". The letter wraps after sixteen calls, so the seventeenth id equals the
  // first.
  std::string NextID() {
    static int counter = 0;
    return "installer" + std::string(7, static_cast<char>('a' + (counter++ % 16)));
  }

  InstallerPlace place_;
};

TEST_F(ExtensionInstallerTest, FolderIsInstalledInPlaceUnderANewIdEachTime) {
  testsupport::TempDir source;
  // The extra JSON is spliced in after the manifest's own fields, hence its leading comma.
  source.WriteFile("manifest.json",
                   testsupport::ManifestJSON(
                       "Folder", "2.0", R"(,"modules":{"windows":{"permissions":["create"]}})"));
  source.WriteFile("scripts/main.js", "1234567890");
  // The expected size is the manifest's bytes plus the ten bytes of main.js.
  const int64_t size = static_cast<int64_t>(ReadFile(source.Join("manifest.json")).size()) + 10;

  // Collects the id of both rounds; a repeated id would leave one element and fail the size check
  // at the end.
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto installer = FromPath(source.path());
    ExtensionInstallerState state = WaitIdle(*installer);
    ASSERT_TRUE(state.metadata) << state.error;
    // A folder needs no extraction, so progress already stands at 100 after the metadata phase.
    EXPECT_EQ(state.now, 100);
    const ExtensionInstallerMetadata metadata = *installer->GetMetadata();
    EXPECT_TRUE(util::IsExtensionID(metadata.data.extension_id));
    ids.insert(metadata.data.extension_id);
    // The work path and the install path are both the source folder itself, which is what
    // installing in place means here.
    EXPECT_EQ(metadata.data.temporary_path, source.path());
    EXPECT_EQ(metadata.data.install_path, source.path());
    EXPECT_EQ(metadata.data.install_size, size);
    EXPECT_EQ(metadata.data.public_key, "");
    EXPECT_EQ(metadata.manifest.name, "Folder");
    EXPECT_TRUE(metadata.modules.contains("windows"));
    EXPECT_TRUE(metadata.permissions.at("windows").contains("create"));

    // A Finish that comes too early is refused without harm: the same installer completes right
    // after.
    EXPECT_EQ(installer->Finish().error().Message(), "install is not completed");
    state = Install(*installer);
    EXPECT_TRUE(state.completed);
    ASSERT_TRUE(installer->Finish().ok());
    // Cancelling after Finish must not treat the user's own folder as a work folder to be removed.
    installer->Cancel();
    EXPECT_TRUE(std::filesystem::exists(source.Join("scripts/main.js")));
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(testsupport::WaitForEmptyTree(place_.temp).empty());
}

TEST_F(ExtensionInstallerTest, UnsignedPackageFileGetsARandomIdAndIsMovedIntoPlace) {
  // The manifest spells the 128 icon as "./icons//128.png" while the archive has "icons/128.png",
  // so the lookup must normalize the path. The 48 icon is named in the manifest but is not in the
  // archive, and 16 is not named at all; neither makes the phase fail.
  const std::string zip =
      ExtensionZip("Packed", {ZipFile("icons/128.png", "png-bytes"), ZipFile("main.js", "code")},
                   R"(,"icons":{"128":"./icons//128.png","48":"icons/48.png"})");
  const std::string package = place_.data.WriteFile("in/packed.zip", zip);
  // A size asked for twice is extracted once; the event names the sizes as asked.
  auto installer = FromPath(package, {"128", "48", "16", "128"});
  ExtensionInstallerState state = WaitIdle(*installer);
  ASSERT_TRUE(state.metadata) << state.error;
  // One extraction for the manifest and one for the 128 icon, although 128 was asked for twice.
  EXPECT_EQ(place_.analytics->EventsNamed("control.kuv.extension_installer.start.zip_file").size(),
            2u);
  const auto path_events =
      place_.analytics->EventsNamed("control.kuv.extension_installer.load_metadata.path_file");
  ASSERT_EQ(path_events.size(), 1u);
  EXPECT_EQ(*util::EncodeJSON(path_events[0].properties.at("icons")), R"(["128","48","16","128"])");
  const ExtensionInstallerData data = installer->GetMetadata()->data;
  EXPECT_TRUE(util::IsExtensionID(data.extension_id));
  EXPECT_EQ(data.public_key, "");
  EXPECT_EQ(data.temporary_path, place_.temp + "/" + installer->GetState().id);
  EXPECT_EQ(data.install_path, place_.extensions + "/" + data.extension_id);
  // Sums the unpacked sizes: the manifest, nine bytes of "png-bytes" and four of "code". The size
  // is therefore known before main.js has been extracted.
  EXPECT_EQ(data.install_size,
            static_cast<int64_t>(
                testsupport::ManifestJSON(
                    "Packed", "1.0.0", R"(,"icons":{"128":"./icons//128.png","48":"icons/48.png"})")
                    .size() +
                9 + 4));
  // Only the manifest and the asked-for icon so far.
  EXPECT_EQ(ListTree(data.temporary_path),
            (std::vector<std::string>{"icons", "icons/128.png", "manifest.json"}));

  state = Install(*installer);
  ASSERT_TRUE(state.completed) << state.error;
  EXPECT_EQ(state.now, 100);
  EXPECT_EQ(ReadFile(data.temporary_path + "/main.js"), "code");
  ASSERT_TRUE(installer->Finish().ok());
  EXPECT_EQ(ReadFile(data.install_path + "/main.js"), "code");
  // Finish moves the work folder instead of copying it, so nothing stays behind in the temporary
  // folder.
  EXPECT_TRUE(ListTree(place_.temp).empty());
  // The package itself is the user's: kept.
  EXPECT_TRUE(std::filesystem::exists(package));
}

TEST_F(ExtensionInstallerTest, SignedPackagesAreCheckedAgainstTheirKey) {
  const std::string zip = ExtensionZip("Signed", {ZipFile("main.js", "signed code")});
  std::string tampered = SignedPackage(Key(), zip);
  // Flips a single bit near the end of the package. The metadata phase must still succeed on it,
  // so the damage is noticed only when the install phase verifies the signature.
  tampered[tampered.size() - 30] ^= 0x01;
  struct Case {
    const char* what;
    std::string package;
    // Empty: installs.
    std::string install_error;
  };
  // The third package names Key() as its owner but is signed with OtherKey(), so it claims an id
  // that its signature does not support.
  const std::vector<Case> cases = {
      {"signed", SignedPackage(Key(), zip), ""},
      {"tampered", tampered, "zip verification failed: failed to verify RSA signature"},
      {"signed by another key", SignedPackage(Key(), OtherKey(), zip),
       "zip verification failed: failed to verify RSA signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto installer = FromPath(place_.data.WriteFile("in/signed.kuv", c.package));
    ASSERT_TRUE(WaitIdle(*installer).metadata);
    const ExtensionInstallerData data = installer->GetMetadata()->data;
    // The id and key are read from the package before the signature is verified, so all three
    // cases report the same ones. Metadata alone proves nothing about who signed.
    EXPECT_EQ(data.extension_id, KeyID(Key()));
    EXPECT_EQ(data.public_key, KeyPEM(Key()));
    const ExtensionInstallerState state = Install(*installer);
    if (c.install_error.empty()) {
      EXPECT_TRUE(state.completed) << state.error;
      EXPECT_EQ(ReadFile(data.temporary_path + "/main.js"), "signed code");
    } else {
      EXPECT_TRUE(state.failed);
      // Only the start is compared, since the message may go on with details after this text.
      EXPECT_TRUE(state.error.starts_with(c.install_error)) << state.error;
      // A failure is final: Start and Finish both repeat the stored error behind the same prefix.
      EXPECT_EQ(installer->Start().Message(), "install failed: " + state.error);
      EXPECT_EQ(installer->Finish().error().Message(), "install failed: " + state.error);
    }
    installer->Cancel();
    EXPECT_TRUE(testsupport::WaitForEmptyTree(place_.temp).empty());
  }
}

// Hostile entries pass the metadata phase (only the manifest is read) and are stopped
// by the install phase before anything lands outside the work folder.
TEST_F(ExtensionInstallerTest, HostileEntriesInTheInstallPhase) {
  struct Case {
    const char* what;
    std::vector<testsupport::TestZipEntry> entries;
    // Empty: installs.
    std::string error_start;
    // What "big.bin" declares as its size, when not its real one.
    std::optional<uint32_t> declared_big_size = std::nullopt;
  };
  const std::string big(100'000, 'b');
  // The first two names leave the work folder, the second by entering "a" and going up twice. The
  // third entry declares 100 bytes but unpacks to 100,000. The last case holds odd entries that
  // must be made harmless and still install.
  const std::vector<Case> cases = {
      {"climbing name",
       {ZipFile("../x", "x")},
       "failed to extract zip file: failed to extract file: invalid file "},
      {"climbing after a folder",
       {ZipFile("a/../../x", "x")},
       "failed to extract zip file: failed to extract file: invalid file "},
      {"size that lies",
       {ZipFile("big.bin", big)},
       "failed to extract zip file: failed to extract file: failed to copy file ",
       100},
      {"absolute name, link, setuid, duplicates",
       {ZipFile("/abs", "abs"), ZipFile("link", "/etc/passwd", 0120777),
        ZipFile("tool", "#!", 0104755), ZipFile("tool", "#!2", 0104755)},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = ExtensionZip("Hostile", c.entries);
    // The size is changed after the archive is built, so the data itself stays intact and only the
    // declaration is wrong.
    if (c.declared_big_size) {
      zip = testsupport::SetDeclaredEntry(zip, "big.bin", std::nullopt, *c.declared_big_size);
    }
    auto installer = FromPath(place_.data.WriteFile("in/hostile.zip", zip));
    ASSERT_TRUE(WaitIdle(*installer).metadata) << installer->GetState().error;
    const std::string work = installer->GetMetadata()->data.temporary_path;
    const ExtensionInstallerState state = Install(*installer);
    if (c.error_start.empty()) {
      ASSERT_TRUE(state.completed) << state.error;
      // The leading slash is dropped: the entry lands inside the work folder, not at the root of
      // the file system.
      EXPECT_EQ(ReadFile(work + "/abs"), "abs");
      // The link entry must become a regular file holding its target as text. Had a real link been
      // made, this read would follow it and return the contents of the target file.
      EXPECT_EQ(ReadFile(work + "/link"), "/etc/passwd");
      // Of two entries with the same name the later one wins.
      EXPECT_EQ(ReadFile(work + "/tool"), "#!2");
      // The mask 07000 covers the setuid, setgid and sticky bits. The archive asks for mode 04755,
      // so the setuid bit must have been dropped; lstat looks at the entry itself, not at a link's
      // target.
      struct stat info = {};
      ASSERT_EQ(::lstat((work + "/tool").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07000, 0u);
    } else {
      EXPECT_TRUE(state.failed);
      EXPECT_TRUE(state.error.starts_with(c.error_start)) << state.error;
    }
    // Looks at the whole data folder: apart from the test's input, the two standing folders and
    // this installer's own work files, nothing may have appeared.
    for (const std::string& path : ListTree(place_.data.path())) {
      EXPECT_TRUE(path.starts_with("in") || path == "tmp" || path == "extensions" ||
                  path.starts_with("tmp/" + installer->GetState().id))
          << path;
    }
    installer->Cancel();
  }
}

TEST_F(ExtensionInstallerTest, MetadataPhaseFailures) {
  const std::string good = ExtensionZip("Good");
  struct Case {
    const char* what;
    std::string package;
    std::string error;
  };
  // The errors are compared in full. The work folder is two levels below the data folder, in
  // tmp/<id>, so "../../x.png" resolves to x.png directly in the data folder, and that resolved
  // path is what the message names.
  const std::vector<Case> cases = {
      {"manifest in a sub-folder", BuildZip({ZipFile("sub/manifest.json", "{}")}),
       "manifest not found in zip file"},
      {"manifest without a name",
       BuildZip({ZipFile("manifest.json", R"({"manifest_version":"kuv-v1","version":"1"})")}),
       "invalid manifest: missing extension name"},
      {"manifest only below a climbing name",
       BuildZip({ZipFile("../manifest.json", testsupport::ManifestJSON("Out"))}),
       "manifest not found in zip file"},
      {"icon climbing out",
       BuildZip({ZipFile("manifest.json", testsupport::ManifestJSON(
                                              "Icon", "1", R"(,"icons":{"128":"../../x.png"})")),
                 ZipFile("../../x.png", "png")}),
       "failed to extract icon ../../x.png: invalid file " + place_.data.Join("x.png") +
           " found in zip"},
      {"not a zip", "plain text", "failed to open zip file: not a zip archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Size 128 is asked for in each case, so that the icon with the climbing path is really looked
    // up.
    auto installer = FromPath(place_.data.WriteFile("in/bad.zip", c.package), {"128"});
    const ExtensionInstallerState state = WaitIdle(*installer);
    EXPECT_TRUE(state.failed);
    // The failure must leave no metadata behind, which is also why Start has nothing to work with
    // and returns the stored error.
    EXPECT_FALSE(state.metadata);
    EXPECT_EQ(state.error, c.error);
    EXPECT_EQ(installer->Start().Message(), "install failed: " + c.error);
  }
  // A path that does not exist is refused by the factory itself, so there is no installer and no
  // phase to wait for.
  util::Result<std::shared_ptr<IExtensionInstaller>> missing =
      NewExtensionInstallerPath(place_.Environment(), NextID(), "/nonexistent/ext", {});
  EXPECT_EQ(missing.error().Message(),
            "path does not exist: stat /nonexistent/ext: no such file or directory");
}

// A package or a manifest that is a FIFO would hold the phase in its open for good, and
// with it whoever waits for the phase: both are refused by name instead.
TEST_F(ExtensionInstallerTest, PackagesAndManifestsThatAreNotRegularFilesAreRefused) {
  // Covers both kinds of source: a FIFO in place of the package file, and a folder whose
  // manifest.json is a FIFO.
  const testsupport::Fifo package(place_.data.Join("in.zip"));
  testsupport::TempDir folder;
  const testsupport::Fifo manifest(folder.Join("manifest.json"));
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {package.path(),
            "failed to open zip file: open " + package.path() + ": not a regular file"},
           {folder.path(), "failed to read extension manifest: failed to read file: open " +
                               manifest.path() + ": not a regular file"},
       }) {
    SCOPED_TRACE(c.path);
    auto installer = FromPath(c.path);
    const ExtensionInstallerState state = WaitIdle(*installer);
    EXPECT_TRUE(state.failed);
    EXPECT_EQ(state.error, c.error);
    installer->Cancel();
  }
  // Confirms that no reader had been caught in an open and had to be let go by the helper; the
  // refusal came without blocking.
  EXPECT_FALSE(package.released_a_reader());
  EXPECT_FALSE(manifest.released_a_reader());
  EXPECT_TRUE(testsupport::WaitForEmptyTree(place_.temp).empty());
}

// A phase may be stuck where no stop reaches it. Neither Cancel nor dropping the
// installer waits for it (both happen under the engine's lock); the phase removes the
// work files itself once it comes free.
TEST_F(ExtensionInstallerTest, CancelAndDropNeverWaitForAStuckPhase) {
  // The gate holds the thread that reports this event. The event belongs to the install phase, so
  // the metadata phase below passes unhindered.
  const auto gate =
      std::make_shared<testsupport::EventGate>("control.kuv.extension_installer.start.zip");
  // Opens the gate on any way out of the test, including a failed ASSERT, which returns early and
  // would otherwise leave the phase held.
  struct OpenAtEnd {
    testsupport::EventGate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } open_at_end{*gate};
  ExtensionInstallerEnvironment environment = place_.Environment();
  environment.analytics = std::make_shared<testsupport::GatedSession>(place_.session, gate);
  const std::string package = place_.data.WriteFile("in/p.zip", ExtensionZip("Stuck"));
  util::Result<std::shared_ptr<IExtensionInstaller>> made =
      NewExtensionInstallerPath(environment, NextID(), package, {});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::shared_ptr<IExtensionInstaller> installer = *made;
  ASSERT_TRUE(WaitIdle(*installer).metadata);
  ASSERT_FALSE(installer->Start());
  // Cancel must come only when the phase is really held; before that it could stop the phase in
  // the ordinary way and the test would show nothing.
  ASSERT_TRUE(gate->WaitUntilHeld(30s));

  // Runs on another thread so that a Cancel or a destructor that blocks shows up as a timeout
  // below instead of hanging the test.
  auto cancel_and_drop = std::async(std::launch::async, [&installer] {
    installer->Cancel();
    installer.reset();
  });
  const bool returned = cancel_and_drop.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Cancel waited for the stuck phase";
  // The phase still owns its work folder; it must not be removed under it.
  EXPECT_FALSE(ListTree(place_.temp).empty());
  // Opened before the wait on the next line: if Cancel did block on the phase, it could return
  // only after this.
  gate->Open();
  cancel_and_drop.wait();
  EXPECT_TRUE(testsupport::WaitForEmptyTree(place_.temp).empty());
  // The end of the session is reported even though the installer object is already gone.
  EXPECT_TRUE(place_.analytics->WaitFor(
      [](const testsupport::AnalyticsCall& call) {
        return call.operation == "End" &&
               call.identifier == "control.kuv.extension_installer.session";
      },
      30s));
}

// An update list is read into memory: one that never ends fails at the size bound with
// memory kept flat, where it used to grow until the phase timed out.
TEST_F(ExtensionInstallerTest, UpdateListWithoutEndFailsAtTheSizeBound) {
  FakeHttpServer server;
  // Blanks before a document are valid JSON up to any length.
  server.Handle("GET", "/list",
                testsupport::Reply::Json(200, std::string(4096, ' '))
                    .RepeatedTo(uint64_t{1} << 30)
                    .WithFraming(testsupport::BodyFraming::kChunked));
  // When the peak can be reset, the present resident size is the baseline. Otherwise the old peak
  // is, and only growth beyond it is seen.
  const bool peak_reset = testsupport::ResetPeakResident();
  const size_t before = peak_reset ? testsupport::ResidentKiB() : testsupport::PeakResidentKiB();
  auto installer = FromURL(server.url() + "/list", KeyID(Key()));
  const ExtensionInstallerState state = WaitIdle(*installer);
  // Taking the smaller value keeps the unsigned subtraction from wrapping when the peak reads
  // below the baseline.
  const size_t grown_kib =
      testsupport::PeakResidentKiB() - std::min(before, testsupport::PeakResidentKiB());
  EXPECT_TRUE(state.failed);
  const std::string url = server.url() + "/list";
  EXPECT_EQ(state.error,
            "failed to download extension updates: failed to download update manifest: cannot "
            "fetch URL \"" +
                url + "\": Get " + url + ": response body is larger than " +
                std::to_string(util::kMaxBodyInMemory) + " bytes");
  // The bound, the string's growth and the transfer's buffers; never the stream. (The
  // address sanitizer holds freed memory back on purpose, so only the error counts there.)
  if (!testsupport::kSanitized) {
    // The limit is 256 MiB, a quarter of what the server would send, so a body read in full would
    // exceed it.
    EXPECT_LT(grown_kib, 256u * 1024) << "KiB";
  }
  installer->Cancel();
}

// A package download that runs past its bound fails the phase and leaves no package file
// in the temporary folder, whichever phase downloads it.
TEST_F(ExtensionInstallerTest, PackageDownloadStopsAtItsBound) {
  // Random bytes hardly compress, so the package stays well above the 64 KiB limit set below.
  const std::string package =
      ExtensionZip("Big", {ZipFile("pad.bin", testsupport::RandomBytes(100'000, 3))});
  FakeHttpServer server;
  // Sends up to 16 MiB without an announced length, so this download is stopped by counting. The
  // other two announce their length and are refused with a different message.
  server.Handle("GET", "/endless.zip",
                testsupport::Reply::Status(200, testsupport::RandomBytes(4096))
                    .RepeatedTo(uint64_t{16} << 20)
                    .WithFraming(testsupport::BodyFraming::kChunked));
  ServeOptions whole;
  whole.ranges = false;
  server.ServeBytes("/whole.zip", package, whole);
  server.ServeBytes("/ranges.zip", package);

  ExtensionInstallerEnvironment environment = place_.Environment();
  // The limit is set per environment, so the test can use a small package instead of one of the
  // default maximum size.
  environment.options.max_package_size = 64 * 1024;
  const std::string announced = "announced length of " + std::to_string(package.size()) +
                                " bytes is longer than the maximum of 65536 bytes";
  struct Case {
    std::string path;
    bool fails_in_metadata_phase;
    std::string cause;
  };
  for (const Case& c : std::vector<Case>{
           {"/endless.zip", true, "download is longer than the maximum of 65536 bytes"},
           {"/whole.zip", true, announced},
           // Read by ranges first; the install phase downloads it.
           {"/ranges.zip", false, announced},
       }) {
    SCOPED_TRACE(c.path);
    const std::string url = server.url() + c.path;
    util::Result<std::shared_ptr<IExtensionInstaller>> made =
        NewExtensionInstallerURL(environment, NextID(), url, "", "", "", {});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    IExtensionInstaller& installer = **made;
    ExtensionInstallerState state = WaitIdle(installer);
    // The range case must get its metadata despite the limit, because only parts of the package
    // have been read by then.
    EXPECT_EQ(state.metadata, !c.fails_in_metadata_phase);
    if (state.metadata) {
      EXPECT_FALSE(installer.Start());
      state = WaitIdle(installer);
    }
    EXPECT_TRUE(state.failed);
    // The message is the same whichever phase did the download; only the cause differs.
    EXPECT_EQ(state.error,
              "failed to download zip from url " + url + ": failed to download file: " + c.cause);
    // A downloaded package is stored beside the work folder as <id>.zip, and a partial one must be
    // gone by the time the phase has failed.
    EXPECT_FALSE(std::filesystem::exists(place_.temp + "/" + state.id + ".zip"));
    installer.Cancel();
  }
}

TEST_F(ExtensionInstallerTest, GivenIdMustMatchTheSigner) {
  FakeHttpServer server;
  server.ServeBytes("/signed.kuv", SignedPackage(Key(), ExtensionZip("Signed")));
  // The id passed in belongs to the other key, so the signer read from the package contradicts it
  // and the metadata phase fails.
  auto mismatch = FromURL(server.url() + "/signed.kuv", KeyID(OtherKey()));
  EXPECT_EQ(WaitIdle(*mismatch).error, "Extension ID mismatch");

  // With the signer's own id it passes, and the explicit path takes the place of the default one
  // below the extensions folder.
  auto match = FromURL(server.url() + "/signed.kuv", KeyID(Key()), place_.data.Join("target"));
  ASSERT_TRUE(WaitIdle(*match).metadata);
  EXPECT_EQ(match->GetMetadata()->data.install_path, place_.data.Join("target"));

  // Unsigned packages take a given id as it is.
  server.ServeBytes("/plain.zip", ExtensionZip("Plain"));
  auto plain = FromURL(server.url() + "/plain.zip", KeyID(OtherKey()));
  ASSERT_TRUE(WaitIdle(*plain).metadata);
  EXPECT_EQ(plain->GetMetadata()->data.extension_id, KeyID(OtherKey()));
}

TEST_F(ExtensionInstallerTest, ConstructorRefusals) {
  struct Case {
    std::string url;
    std::string version;
    std::string extension_id;
    std::string error;
  };
  // A URL that names a .zip or .kuv file is one package, so a version cannot be chosen from it.
  // The ids fail in three ways: path characters, the right length with a letter out of range, and
  // a valid letter repeated 31 times instead of 32.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/p.zip", "1.0", "", "cannot download version 1.0 from a file"},
      {"http://127.0.0.1:1/p.kuv", "2", "", "cannot download version 2 from a file"},
      {"http://127.0.0.1:1/u", "", "../../etc", "invalid extension id ../../etc"},
      {"http://127.0.0.1:1/u", "", std::string(32, 'q'),
       "invalid extension id " + std::string(32, 'q')},
      {"http://127.0.0.1:1/u", "", std::string(31, 'a'),
       "invalid extension id " + std::string(31, 'a')},
  };
  for (const Case& c : cases) {
    // These refusals come from the factory before any download, so nothing has to listen at the
    // address.
    util::Result<std::shared_ptr<IExtensionInstaller>> made = NewExtensionInstallerURL(
        place_.Environment(), NextID(), c.url, c.version, c.extension_id, "", {});
    ASSERT_FALSE(made.ok()) << c.url;
    EXPECT_EQ(made.error().Message(), c.error);
  }
  // Each refusal is still reported, as one error event and one session that is opened and closed.
  EXPECT_EQ(place_.analytics->EventsNamed("control.kuv.extension_installer.error").size(),
            cases.size());
  EXPECT_EQ(place_.analytics->SessionsNamed("control.kuv.extension_installer.session").size(),
            cases.size() * 2);  // opened and ended
}

// With ranges the metadata phase reads only parts of the package and the install phase
// downloads it; without, the package is downloaded first. Both end the same way.
TEST_F(ExtensionInstallerTest, PackageURLWithAndWithoutRanges) {
  // Random padding keeps the archive at about 400 kB, so reading parts of it differs clearly from
  // fetching it whole.
  const std::string padding = testsupport::RandomBytes(400'000, 9);
  const std::string package =
      SignedPackage(Key(), ExtensionZip("Remote", {ZipFile("pad.bin", padding)}));
  for (const bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "ranges" : "no ranges");
    FakeHttpServer server;
    ServeOptions options;
    options.ranges = ranges;
    server.ServeBytes("/ext.kuv", package, options);
    auto installer = FromURL(server.url() + "/ext.kuv");
    ASSERT_TRUE(WaitIdle(*installer).metadata) << installer->GetState().error;
    const ExtensionInstallerData data = installer->GetMetadata()->data;
    EXPECT_EQ(data.extension_id, KeyID(Key()));
    // The package file exists after the metadata phase only when the server offered no ranges.
    EXPECT_EQ(std::filesystem::exists(place_.temp + "/" + installer->GetState().id + ".zip"),
              !ranges);
    // Counts the bytes of full downloads only, as requests with a Range header are left out: zero
    // with ranges, exactly one package without.
    size_t fetched = 0;
    for (const auto& request : server.requests()) {
      if (request.method == "GET" && !request.HasHeader("Range")) fetched += package.size();
    }
    EXPECT_EQ(fetched, ranges ? 0u : package.size());

    const ExtensionInstallerState state = Install(*installer);
    ASSERT_TRUE(state.completed) << state.error;
    EXPECT_EQ(ReadFile(data.temporary_path + "/pad.bin"), padding);
    ASSERT_TRUE(installer->Finish().ok());
    EXPECT_EQ(ReadFile(data.install_path + "/pad.bin"), padding);
    // The downloaded package is gone after extraction.
    EXPECT_TRUE(testsupport::WaitForEmptyTree(place_.temp).empty());
    // Both rounds install the same signed package, whose id and thus install path are equal, so
    // the second round needs the folder gone.
    std::filesystem::remove_all(data.install_path);
  }
}

TEST_F(ExtensionInstallerTest, UpdateListChoosesOneDownloadUniformly) {
  testsupport::FakeStore store;
  const std::string id = KeyID(Key());
  const std::string package = SignedPackage(Key(), ExtensionZip("Listed"));
  // The same bytes are served under three names, so only the path tells which download was chosen.
  for (const char* name : {"/a.kuv", "/b.kuv", "/c.kuv"}) store.server().ServeBytes(name, package);
  store.SetExtensionUpdates(id, R"({"manifest_version":"1","extensions":[{"id":")" + id +
                                    R"(","count":1,"updates":[{"version":"2.0","downloads":[)" +
                                    R"({"download_url":")" + store.url() + R"(/a.kuv"},)" +
                                    R"({"download_url":")" + store.url() + R"(/b.kuv"},)" +
                                    R"({"download_url":")" + store.url() + R"(/c.kuv"}]}]}]})");
  const std::string list = store.url() + "/production/v1/extensions/EXTENSION_ID/updates";
  std::map<std::string, int> chosen;
  // If each pick is uniform, the chance that 40 picks miss at least one of three downloads is
  // about 3 * (2/3)^40, below one in three million, so the check is practically free of random
  // failures.
  for (int i = 0; i < 40; ++i) {
    auto installer = FromURL(list, id);
    ASSERT_TRUE(WaitIdle(*installer).metadata) << installer->GetState().error;
    installer->Cancel();
  }
  for (const auto& request : store.server().requests()) {
    // The choice is read from the HEAD requests, since the installer probes the chosen package
    // before it reads it.
    if (request.method == "HEAD") ++chosen[request.path];
  }
  EXPECT_EQ(chosen.size(), 3u);

  struct Case {
    std::string manifest;
    std::string error;
  };
  // An entry with an empty update list and an update without any downloads are told apart by their
  // messages.
  for (const Case& c : std::vector<Case>{
           {R"({"extensions":[{"id":")" + id + R"(","updates":[]}]})", "no updates found"},
           {R"({"extensions":[{"id":")" + id + R"(","updates":[{"version":"3"}]}]})",
            "no downloads found"}}) {
    store.SetExtensionUpdates(id, c.manifest);
    auto installer = FromURL(list, id);
    EXPECT_EQ(WaitIdle(*installer).error, c.error);
  }
  // The URL text is the same as before and only the id passed beside it differs, so the store's
  // answer depends on that id.
  auto unknown =
      FromURL(store.url() + "/production/v1/extensions/EXTENSION_ID/updates", KeyID(OtherKey()));
  EXPECT_TRUE(WaitIdle(*unknown).error.starts_with("failed to download extension updates: "));
  // A query after ".zip" makes an update list, not a package.
  auto query = FromURL(store.url() + "/a.kuv?x=.zip&y=1", id);
  EXPECT_TRUE(WaitIdle(*query).error.starts_with("failed to download extension updates: "));
}

TEST_F(ExtensionInstallerTest, OperationsOutOfOrder) {
  FakeHttpServer server;
  // The metadata phase waits for the server long enough to be seen running.
  server.Handle("HEAD", "/slow.zip",
                testsupport::Reply::Status(200).WithDelay(std::chrono::milliseconds(300)));
  auto loading = FromURL(server.url() + "/slow.zip");
  EXPECT_EQ(loading->Start().Message(), "metadata is not loaded");
  EXPECT_EQ(loading->Finish().error().Message(), "metadata is not loaded");
  EXPECT_FALSE(loading->GetMetadata().has_value());
  loading->Cancel();
  // A second Cancel is harmless and recorded as well, which gives the two events counted below.
  loading->Cancel();
  EXPECT_EQ(loading->Start().Message(), "install canceled");
  EXPECT_EQ(loading->Finish().error().Message(), "install canceled");
  EXPECT_EQ(place_.analytics->EventsNamed("control.kuv.extension_installer.cancel").size(), 2u);
  // The session ends once the stopped phase has removed the work files.
  EXPECT_TRUE(place_.analytics->WaitFor(
      [](const testsupport::AnalyticsCall& call) {
        return call.operation == "End" &&
               call.identifier == "control.kuv.extension_installer.session";
      },
      30s));
  // One opening and one end: the second Cancel must not end the session again.
  EXPECT_EQ(place_.analytics->SessionsNamed("control.kuv.extension_installer.session").size(), 2u);

  auto installer = FromPath(place_.data.WriteFile("in/p.zip", ExtensionZip("P")));
  ASSERT_TRUE(Install(*installer).completed);
  // A completed install cannot be started a second time, even though Finish has not been called.
  EXPECT_EQ(installer->Start().Message(), "already installed");
}

// Finish replaces an older version only once the new one is in place; a failed move
// leaves the old version as it was.
TEST_F(ExtensionInstallerTest, FinishReplacesTheOldVersionSafely) {
  const std::string target = place_.data.Join("installed");
  std::filesystem::create_directories(target);
  place_.data.WriteFile("installed/old.js", "old");
  FakeHttpServer server;
  server.ServeBytes("/p.zip", ExtensionZip("New", {ZipFile("new.js", "new")}));

  auto broken = FromURL(server.url() + "/p.zip", "", target);
  ASSERT_TRUE(Install(*broken).completed);
  // With the work folder gone, the move in Finish has nothing to rename and must fail after the
  // install itself succeeded.
  std::filesystem::remove_all(broken->GetMetadata()->data.temporary_path);
  util::Result<ExtensionInstallerMetadata> failed = broken->Finish();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Message().starts_with("failed to move to install path: rename "))
      << failed.error().Message();
  // The old version must be back under its own name with its contents unchanged.
  EXPECT_EQ(ListTree(target), (std::vector<std::string>{"old.js"}));
  EXPECT_EQ(ListTree(place_.data.path() + "/").size(), ListTree(place_.data.path()).size());

  auto installer = FromURL(server.url() + "/p.zip", "", target);
  ASSERT_TRUE(Install(*installer).completed);
  ASSERT_TRUE(installer->Finish().ok());
  // The folder is replaced and not merged: old.js is gone although the new package has no file of
  // that name.
  EXPECT_EQ(ListTree(target), (std::vector<std::string>{"manifest.json", "new.js"}));
  // No leftover of the old version beside it.
  for (const std::string& path : ListTree(place_.data.path())) {
    // A name with ".old-" would be the old version set aside during the move and not removed
    // afterwards.
    EXPECT_EQ(path.find(".old-"), std::string::npos) << path;
  }
}

TEST_F(ExtensionInstallerTest, ProgressAndEvents) {
  FakeHttpServer server;
  ServeOptions options;
  // Without ranges the package is downloaded during the metadata phase, which fixes the order of
  // events expected below.
  options.ranges = false;
  const std::string package = ExtensionZip("Big", {ZipFile("big.bin", std::string(200'000, 'x'))});
  server.ServeBytes("/big.zip", package, options);
  auto installer = FromURL(server.url() + "/big.zip");
  ASSERT_TRUE(WaitIdle(*installer).metadata);
  const int64_t size = installer->GetMetadata()->data.install_size;
  const ExtensionInstallerState done = Install(*installer);
  ASSERT_TRUE(done.completed);
  EXPECT_EQ(done.now, 100);
  EXPECT_EQ(done.total, 100);
  // The size counts the manifest as well as the 200,000 bytes of big.bin, so it must be larger
  // than that file alone.
  EXPECT_GT(size, 200'000);

  const auto events = place_.analytics->Events();
  std::vector<std::string> names;
  for (const auto& event : events) {
    if (event.identifier.starts_with("control.kuv.extension_installer.")) {
      // The common prefix is 32 characters long; only what follows it is compared.
      names.push_back(event.identifier.substr(32));
    }
  }
  // The first zip_file event is the manifest read by the metadata phase. After "start" and
  // "start.zip" come two more, one for each entry extracted: the manifest again and big.bin.
  const std::vector<std::string> expected = {
      "load_metadata.url_zip", "load_metadata.zip", "start.zip_file", "start", "start.zip",
      "start.zip_file",        "start.zip_file"};
  EXPECT_EQ(names, expected);
  const auto zip_events =
      place_.analytics->EventsNamed("control.kuv.extension_installer.start.zip");
  ASSERT_EQ(zip_events.size(), 1u);
  // The package was downloaded into the temporary folder, so the installer may delete it after
  // extraction, unlike a package file given by path.
  EXPECT_EQ(zip_events[0].properties.at("deleteOnExtract").AsBool(), true);
}

}  // namespace
}  // namespace kuv
