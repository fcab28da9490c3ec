// Views of modules and permissions built on demand for clients and scripts: per
// extension (its modules and its permissions), per module (its permissions), and what
// an installer offers before an installation. Never stored as such.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kuv/records/extension_manifest.h"
#include "kuv/records/module_manifest.h"
#include "kuv/records/permissions.h"
#include "util/json.h"
#include "util/string_map.h"

namespace kuv {

struct ToggleInfoExtensionModule {
  std::string name{};
  std::string description{};
  // The module version the extension asks for.
  std::string version{};
  bool optional = false;
  bool loaded = false;

  friend bool operator==(const ToggleInfoExtensionModule&,
                         const ToggleInfoExtensionModule&) = default;
};
using ToggleInfoExtensionModules = util::StringMap<ToggleInfoExtensionModule>;

struct ToggleInfoExtensionPermission {
  std::string description{};
  // Asked for as optional by the extension.
  bool optional = false;
  // The module-wide grant is missing.
  bool revoked = false;
  // The extension holds the permission.
  bool granted = false;

  friend bool operator==(const ToggleInfoExtensionPermission&,
                         const ToggleInfoExtensionPermission&) = default;
};
using ToggleInfoExtensionPermissions = util::StringMap<ToggleInfoExtensionPermission>;
using ToggleInfoExtensionPermissionsAllModules = util::StringMap<ToggleInfoExtensionPermissions>;

struct ToggleInfoModulePermission {
  std::string description{};
  bool revokable = false;
  bool granted = false;

  friend bool operator==(const ToggleInfoModulePermission&,
                         const ToggleInfoModulePermission&) = default;
};
using ToggleInfoModulePermissions = util::StringMap<ToggleInfoModulePermission>;

struct ToggleInstallerExtensionModule {
  std::string name{};
  std::string description{};
  bool optional = false;
  std::string version{};

  friend bool operator==(const ToggleInstallerExtensionModule&,
                         const ToggleInstallerExtensionModule&) = default;
};
using ToggleInstallerExtensionModules = util::StringMap<ToggleInstallerExtensionModule>;

struct ToggleInstallerExtensionPermission {
  std::string description{};
  bool optional = false;
  bool revoked = false;

  friend bool operator==(const ToggleInstallerExtensionPermission&,
                         const ToggleInstallerExtensionPermission&) = default;
};
using ToggleInstallerExtensionPermissionsAllModuels =
    util::StringMap<util::StringMap<ToggleInstallerExtensionPermission>>;

struct ToggleInstallerModulePermission {
  std::string description{};
  bool revokable = false;

  friend bool operator==(const ToggleInstallerModulePermission&,
                         const ToggleInstallerModulePermission&) = default;
};
using ToggleInstallerModulePermissions = util::StringMap<ToggleInstallerModulePermission>;

// Tests and conversions of the views.
bool IsLoaded(const ToggleInfoExtensionModules& view, std::string_view module_id);
// The ids shown loaded; an empty list, not an absent one, when there are none.
ToggleLibraryExtensionModules ToLibrary(const ToggleInfoExtensionModules& view);
bool IsGranted(const ToggleInfoExtensionPermissionsAllModules& view, std::string_view module_id,
               std::string_view permission);
// Every module of the view with the permissions shown granted (possibly none).
ToggleLibraryExtensionPermissionsAllModules ToLibrary(
    const ToggleInfoExtensionPermissionsAllModules& view);
bool Contains(const ToggleInfoModulePermissions& view, std::string_view permission);
// Not revokable in the module's manifest, or revokable and shown granted.
bool IsGranted(const ToggleInfoModulePermissions& view, const ModuleManifest& manifest,
               std::string_view permission);
ToggleLibraryModulePermissions ToLibrary(const ToggleInfoModulePermissions& view);

// View builders.
ToggleInfoModulePermissions NewToggleInfoModulePermissions(
    const ToggleLibraryModulePermissions& grants, const ModuleManifest& manifest);

// JSON forms, as written to clients.
util::JsonValue ToJSON(const ToggleInfoExtensionModules& view);
util::JsonValue ToJSON(const ToggleInfoExtensionPermissions& view);
util::JsonValue ToJSON(const ToggleInfoExtensionPermissionsAllModules& view);
util::JsonValue ToJSON(const ToggleInfoModulePermissions& view);
util::JsonValue ToJSON(const ToggleInstallerExtensionModules& view);
util::JsonValue ToJSON(const ToggleInstallerExtensionPermissionsAllModuels& view);
util::JsonValue ToJSON(const ToggleInstallerModulePermissions& view);

}  // namespace kuv
