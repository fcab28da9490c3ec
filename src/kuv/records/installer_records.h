// The records of extension and module installers: their progress and what phase one
// of an installation found, as handed to clients.
#pragma once

#include <cstdint>
#include <string>

#include "kuv/records/extension_manifest.h"
#include "kuv/records/module_manifest.h"
#include "kuv/records/toggle_views.h"
#include "util/json.h"

namespace kuv {

struct ExtensionInstallerState {
  std::string id{};
  // A phase is under way.
  bool running = false;
  // The metadata is ready.
  bool metadata = false;
  // The installation phase has finished.
  bool completed = false;
  int64_t total = 0;
  int64_t now = 0;
  // Set once, never cleared.
  bool failed = false;
  std::string error{};

  friend bool operator==(const ExtensionInstallerState&, const ExtensionInstallerState&) = default;
};

struct ExtensionInstallerData {
  std::string extension_id{};
  // The work folder (for a folder installed in place: that folder).
  std::string temporary_path{};
  std::string install_path{};
  int64_t install_size = 0;
  // The signer's key as PEM; empty for unsigned packages and folders.
  std::string public_key{};

  friend bool operator==(const ExtensionInstallerData&, const ExtensionInstallerData&) = default;
};

struct ExtensionInstallerMetadata {
  ExtensionManifest manifest{};
  ToggleInstallerExtensionModules modules{};
  ToggleInstallerExtensionPermissionsAllModuels permissions{};
  ExtensionInstallerData data{};

  friend bool operator==(const ExtensionInstallerMetadata&,
                         const ExtensionInstallerMetadata&) = default;
};

struct ModuleInstallerState {
  std::string id{};
  bool metadata = false;
  bool manifest = false;
  bool completed = false;
  int64_t total = 0;
  int64_t now = 0;
  bool failed = false;
  std::string error{};

  friend bool operator==(const ModuleInstallerState&, const ModuleInstallerState&) = default;
};

struct ModuleInstallerData {
  std::string module_id{};
  std::string temporary_path{};
  std::string install_path{};
  int64_t install_size = 0;
  std::string public_key{};

  friend bool operator==(const ModuleInstallerData&, const ModuleInstallerData&) = default;
};

struct ModuleInstallerMetadata {
  ModuleManifest manifest{};
  ToggleInstallerModulePermissions permissions{};
  ModuleInstallerData data{};

  friend bool operator==(const ModuleInstallerMetadata&, const ModuleInstallerMetadata&) = default;
};

util::JsonValue ToJSON(const ExtensionInstallerState& state);
util::JsonValue ToJSON(const ExtensionInstallerData& data);
util::JsonValue ToJSON(const ExtensionInstallerMetadata& metadata);
util::JsonValue ToJSON(const ModuleInstallerState& state);
util::JsonValue ToJSON(const ModuleInstallerData& data);
util::JsonValue ToJSON(const ModuleInstallerMetadata& metadata);

}  // namespace kuv
