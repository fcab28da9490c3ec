// What one update check of an extension fetches, read under the engine's lock before the
// download, which waits outside it. The extension may be disabled, reloaded, reinstalled
// or removed while the download runs; the installation the check was made for decides
// whether the answer still applies.
#pragma once

#include <cstdint>
#include <string>

#include "kuv/api/page.h"
#include "kuv/records/extension_manifest.h"
#include "kuv/records/extension_state.h"
#include "kuv/records/update_manifest.h"

namespace kuv {

struct UpdateCheck {
  std::string extension_id;
  // The manifest's own update address; empty means the store's update list.
  std::string update_url;
  // The installed version the list is asked for and compared with.
  std::string version;
  // The installation that asked: its folder and when it was installed.
  std::string path;
  int64_t time_installed = 0;
  // When the check began, in seconds since the Unix epoch.
  int64_t started = 0;

  // Whether an extension with this state and manifest is still the installation the
  // check was made for. The update address counts too: a list fetched from an address
  // the manifest no longer names says nothing about the extension.
  bool SameInstallation(const ExtensionState& state, const ExtensionManifest& manifest) const;
};

// The updates of a fetched entry in the server's order, with the server's count.
Page<ExtensionUpdate> ToUpdatePage(const UpdateManifestExtensions& entry);

}  // namespace kuv
