// Installing an extension from a local folder, a local package file, a package URL or
// an update list. An installer works in two phases that a client drives through the
// engine: the metadata phase starts on creation and finds the manifest, the id, the
// install path, the size and the signer's key; `Start` runs the install phase, which
// checks the signature and writes the whole package into a work folder under the
// temporary folder; `Finish` moves it into place. Each phase runs on a thread of its
// own that is never waited for: `Cancel` asks the phases to stop and returns at once, and
// the phase that ends last removes the installer's work files (Cancel does so itself when
// no phase runs). Package files and manifests are opened without blocking and must be
// regular files.
//
// The installer needs nothing of the engine but what `ExtensionInstallerEnvironment`
// carries, so it can be made and tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/analytics.h"
#include "kuv/api/extension_installers.h"
#include "kuv/api/module_views.h"
#include "kuv/records/toggle_views.h"
#include "util/error.h"
#include "util/logger.h"
#include "util/remote_file.h"

namespace kuv {

struct ExtensionInstallerOptions {
  // A package on a server that accepts ranges is read in blocks of this size, so that
  // its header, directory and manifest cost a few requests.
  size_t remote_block_size = 32 * 1024;
  size_t remote_max_blocks = 64;
  // A downloaded package whose server announces no length stops with an error, and its
  // file is removed, once it grows past this.
  int64_t max_package_size = util::kMaxPackageSize;
};

// What an installer uses of the engine that makes it.
struct ExtensionInstallerEnvironment {
  // Work folders and downloaded packages go here ("tmp" in the data folder).
  std::string directory_temp{};
  // The default install path is this folder joined with the extension id.
  std::string directory_extensions{};
  // May be null: nothing is logged then.
  std::shared_ptr<util::Logger> logger{};
  // The engine's session: the installer opens a child session of it.
  std::shared_ptr<analytics::IAnalyticsSession> analytics{};
  // The installed modules, for the views of modules and permissions to offer.
  ModuleLoaderTable modules{};
  ExtensionInstallerOptions options{};
};

// A copy of each loader's manifest and permission view, taken now: what the views an
// installer offers need, readable from the installer's threads while the engine goes
// on changing its loaders under its own lock.
ModuleLoaderTable SnapshotModuleLoaders(const ModuleLoaderTable& loaders);

// From a folder (installed in place) or a package file. Fails with
// "path does not exist: %w".
util::Result<std::shared_ptr<IExtensionInstaller>> NewExtensionInstallerPath(
    const ExtensionInstallerEnvironment& environment, const std::string& installer_id,
    const std::string& path, const util::StringList& icons);

// From a package URL (ending in ".zip" or ".kuv"; a version is then refused with
// "cannot download version %s from a file") or an update list. `extension_id` and
// `extension_path`, when not empty, are the id the package must have and where it
// goes; an id that is not one the system makes is refused with "invalid extension id".
util::Result<std::shared_ptr<IExtensionInstaller>> NewExtensionInstallerURL(
    const ExtensionInstallerEnvironment& environment, const std::string& installer_id,
    const std::string& url, const std::string& version, const std::string& extension_id,
    const std::string& extension_path, const util::StringList& icons);

}  // namespace kuv
