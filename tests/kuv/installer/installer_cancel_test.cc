#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kuv/installer/extension_installer.h"
#include "kuv/installer/installer_fixture.h"
#include "support/fake_http_server.h"
#include "support/test_packages.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;
using testsupport::ExtensionZip;
using testsupport::FakeHttpServer;
using testsupport::InstallerPlace;
using testsupport::ListTree;
using testsupport::ServeOptions;
using testsupport::WaitForState;
using testsupport::ZipFile;

// A package that takes a minute to arrive: 2 MB in pieces of 32 KB, a second apart.
std::string SlowPackage() {
  return ExtensionZip("Slow", {ZipFile("big.bin", testsupport::RandomBytes(2'000'000, 4))});
}

ServeOptions Slow(bool ranges) {
  ServeOptions options;
  options.ranges = ranges;
  options.pacing = {32 * 1024, 1000ms};
  return options;
}

// Cancel must end a phase that is still downloading long before the download would
// end, leave no file under "tmp" once the phase has stopped, and not turn into a failure.
void ExpectPromptCancel(IExtensionInstaller& installer, const InstallerPlace& place) {
  const auto before = std::chrono::steady_clock::now();
  installer.Cancel();
  EXPECT_EQ(testsupport::WaitForEmptyTree(place.temp), std::vector<std::string>{});
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  const ExtensionInstallerState state = installer.GetState();
  EXPECT_FALSE(state.running);
  EXPECT_FALSE(state.failed) << state.error;
  EXPECT_EQ(installer.Start().Message(), "install canceled");
}

TEST(InstallerCancelTest, DuringTheMetadataDownload) {
  InstallerPlace place;
  FakeHttpServer server;
  const std::string package = SlowPackage();
  server.ServeBytes("/slow.zip", package, Slow(false));
  auto installer = *NewExtensionInstallerURL(place.Environment(), "cancelmetadataaa",
                                             server.url() + "/slow.zip", "", "", "", {});
  // Part of the package has arrived; progress counts its bytes.
  const ExtensionInstallerState downloading =
      WaitForState(*installer, [](const ExtensionInstallerState& s) { return s.now > 0; });
  EXPECT_EQ(downloading.total, static_cast<int64_t>(package.size()));
  EXPECT_LT(downloading.now, downloading.total);
  ExpectPromptCancel(*installer, place);
}

TEST(InstallerCancelTest, DuringTheInstallDownload) {
  InstallerPlace place;
  FakeHttpServer server;
  const std::string package = SlowPackage();
  server.ServeBytes("/slow.zip", package, Slow(true));
  auto installer = *NewExtensionInstallerURL(place.Environment(), "cancelinstallaaa",
                                             server.url() + "/slow.zip", "", "", "", {});
  // Ranged reads are paced too, but only the first piece of each is waited for.
  ASSERT_TRUE(WaitForState(
                  *installer, [](const ExtensionInstallerState& s) { return !s.running; }, 60s)
                  .metadata);
  ASSERT_FALSE(installer->Start());
  // The download counts against its own size and the size of what it will extract.
  const ExtensionInstallerState downloading =
      WaitForState(*installer, [](const ExtensionInstallerState& s) { return s.now > 0; });
  EXPECT_EQ(downloading.total,
            static_cast<int64_t>(package.size()) + installer->GetMetadata()->data.install_size);
  EXPECT_EQ(installer->Start().Message(), "install is in progress");
  ExpectPromptCancel(*installer, place);
}

TEST(InstallerCancelTest, DuringTheExtraction) {
  InstallerPlace place;
  std::vector<testsupport::TestZipEntry> entries;
  for (int i = 0; i < 3000; ++i) {
    entries.push_back(ZipFile("files/" + std::to_string(i) + ".txt", std::string(2000, 'e')));
  }
  const std::string package = place.data.WriteFile("in/many.zip", ExtensionZip("Many", entries));
  auto installer = *NewExtensionInstallerPath(place.Environment(), "cancelextractaa", package, {});
  ASSERT_TRUE(testsupport::WaitIdle(*installer).metadata);
  ASSERT_FALSE(installer->Start());
  WaitForState(*installer, [](const ExtensionInstallerState& s) { return s.now > 0; });
  ExpectPromptCancel(*installer, place);
}

}  // namespace
}  // namespace kuv
