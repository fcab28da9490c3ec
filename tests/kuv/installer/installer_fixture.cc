/*
 * Builds zip packages with a manifest, waits for an installer or a folder to reach a wanted
 * condition, and sets up the folders and environment an installer runs in. The waits only watch
 * from outside: they read GetState or list the folder again about every 5 ms until a time-out. A
 * test makes an InstallerPlace first, hands its Environment to an installer, then waits on that
 * installer and on the place's folders.
 */
#include "kuv/installer/installer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/fake_module_loader.h"
#include "support/wait_until.h"

namespace testsupport {

std::string ManifestJSON(const std::string& name, const std::string& version,
                         const std::string& members) {
  // With name "Slow", version "1.0.0" and no members this gives
  // {"manifest_version":"kuv-v1","name":"Slow","version":"1.0.0"}. Nothing is escaped, so a quote
  // in the name would break the JSON, and members must bring their own leading comma.
  return R"({"manifest_version":"kuv-v1","name":")" + name + R"(","version":")" + version + "\"" +
         members + "}";
}

std::string ExtensionZip(const std::string& name, const std::vector<TestZipEntry>& entries,
                         const std::string& manifest_members) {
  std::vector<TestZipEntry> all = {
      ZipFile("manifest.json", ManifestJSON(name, "1.0.0", manifest_members))};
  all.insert(all.end(), entries.begin(), entries.end());
  return BuildZip(all);
}

kuv::ExtensionInstallerState WaitForState(
    const kuv::IExtensionInstaller& installer,
    const std::function<bool(const kuv::ExtensionInstallerState&)>& done,
    std::chrono::milliseconds timeout) {
  kuv::ExtensionInstallerState state;
  const bool reached = WaitUntil(
      [&] {
        // Kept outside the lambda so that the caller gets the very snapshot `done` judged last; a
        // fresh GetState could already show a later one.
        state = installer.GetState();
        return done(state);
      },
      timeout, std::chrono::milliseconds(5));
  if (!reached) {
    // ADD_FAILURE doesn't end the test, so the caller still goes on with the last state seen.
    ADD_FAILURE() << "installer state not reached; running=" << state.running
                  << " metadata=" << state.metadata << " completed=" << state.completed
                  << " error=" << state.error;
  }
  return state;
}

kuv::ExtensionInstallerState WaitIdle(const kuv::IExtensionInstaller& installer) {
  return WaitForState(installer, [](const kuv::ExtensionInstallerState& s) { return !s.running; });
}

std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> found;
  std::error_code error;
  if (!std::filesystem::exists(root, error)) return found;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // Lexical: an entry may be gone by now, when a phase removes its files meanwhile.
    found.push_back(it->path().lexically_relative(root).string());
  }
  // Directory iteration has no defined order; sorting lets tests compare whole lists.
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> WaitForEmptyTree(const std::string& root,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> left = ListTree(root);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    left = ListTree(root);
  }
  return left;
}

// Members initialize in declaration order, so `data` must stay declared before the two paths
// joined onto it, and `analytics` before `session`.
InstallerPlace::InstallerPlace()
    : temp(data.Join("tmp")),
      extensions(data.Join("extensions")),
      analytics(RecordingAnalytics::Create()),
      session(analytics->NewRootSession("control.kuv.engine.session")) {
  std::filesystem::create_directories(temp);
  std::filesystem::create_directories(extensions);
  modules["windows"] = std::make_shared<FakeModuleLoader>(
      "windows", MakeModuleManifest("windows", {{"create", false}, {"close", true}}));
}

// Installers made from one place share its folders, session and module loaders.
kuv::ExtensionInstallerEnvironment InstallerPlace::Environment() const {
  kuv::ExtensionInstallerEnvironment environment;
  environment.directory_temp = temp;
  environment.directory_extensions = extensions;
  environment.analytics = session;
  environment.modules = modules;
  return environment;
}

}  // namespace testsupport
