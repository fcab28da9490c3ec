// Packages, folders and waits shared by the installer tests and the engine's installer
// operation tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kuv/api/extension_installers.h"
#include "kuv/installer/extension_installer.h"
#include "support/recording_analytics.h"
#include "support/temp_dir.h"
#include "support/test_packages.h"

namespace testsupport {

// A valid "manifest.json"; `members` are added to the object as they are (",\"x\":1").
std::string ManifestJSON(const std::string& name, const std::string& version = "1.0.0",
                         const std::string& members = "");
// A zip archive whose first entry is a manifest named `name`, followed by `entries`.
std::string ExtensionZip(const std::string& name, const std::vector<TestZipEntry>& entries = {},
                         const std::string& manifest_members = "");

// Polls until `done` holds for the installer's state; fails the test on time-out.
kuv::ExtensionInstallerState WaitForState(
    const kuv::IExtensionInstaller& installer,
    const std::function<bool(const kuv::ExtensionInstallerState&)>& done,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Until no phase runs.
kuv::ExtensionInstallerState WaitIdle(const kuv::IExtensionInstaller& installer);

// Every file and folder below `root`, relative to it, sorted; empty for a missing root.
std::vector<std::string> ListTree(const std::string& root);
// A cancelled installer's phase removes its work files once it has stopped, after Cancel
// has returned: polls until nothing is below `root` and returns what is left then
// (empty, unless the time-out passed).
std::vector<std::string> WaitForEmptyTree(
    const std::string& root, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A data folder with "tmp" and "extensions", and the installer environment over it.
class InstallerPlace {
 public:
  InstallerPlace();
  kuv::ExtensionInstallerEnvironment Environment() const;

  TempDir data;
  const std::string temp;
  const std::string extensions;
  const std::shared_ptr<RecordingAnalytics> analytics;
  const std::shared_ptr<analytics::IAnalyticsSession> session;
  kuv::ModuleLoaderTable modules;
};

}  // namespace testsupport
