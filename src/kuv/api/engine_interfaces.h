// The extension engine's public interface and the interfaces of the values it holds:
// extensions, module loaders and their per-script instances, and installers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kuv/records/extension_manifest.h"
#include "kuv/records/extension_state.h"
#include "kuv/records/installer_records.h"
#include "kuv/records/module_manifest.h"
#include "kuv/records/module_state.h"
#include "kuv/records/permissions.h"
#include "kuv/records/toggle_views.h"
#include "kuv/records/update_manifest.h"
#include "util/error.h"

namespace http {
class RouteGroup;
}  // namespace http

namespace kuv {

// What a module instance is given for one script; made by the engine's script host.
class ModuleContext;

// One page of a table and the size of the whole table. For update lists `total` is
// the count the update manifest gave.
template <typename T>
struct Page {
  std::vector<T> list{};
  int64_t total = 0;

  friend bool operator==(const Page&, const Page&) = default;
};

// One module loaded into one script.
class IModuleInstance {
 public:
  virtual ~IModuleInstance() = default;

  virtual ToggleInfoExtensionPermissions GetPermissions() const = 0;
  virtual util::Error Grant(const std::string& permission) = 0;
  virtual util::Error Revoke(const std::string& permission) = 0;
  // Takes the module's objects and platform handlers away from the script again.
  virtual void Unload() = 0;
};

// One installed module for the whole process.
class IModuleLoader {
 public:
  virtual ~IModuleLoader() = default;

  virtual void Dispose() = 0;
  // The same record for the loader's whole life.
  virtual const ModuleManifest& GetManifest() const = 0;
  // Every declared permission with whether it is granted module-wide.
  virtual ToggleInfoModulePermissions GetPermissions() const = 0;
  virtual ModuleState GetState() const = 0;
  virtual util::Result<Page<ModuleUpdate>> GetUpdates(int64_t limit, int64_t offset) = 0;
  // Module-wide grant and revoke.
  virtual util::Error Grant(const std::string& permission) = 0;
  // Loads the module into one script, with what the extension was granted of it.
  virtual util::Result<std::shared_ptr<IModuleInstance>> Load(
      std::shared_ptr<ModuleContext> context,
      const ToggleLibraryExtensionPermissions& permissions) = 0;
  virtual util::Error Revoke(const std::string& permission) = 0;
  virtual util::Error Uninstall() = 0;
};

// One installed extension while the process runs. The engine calls every operation
// with its lock held.
class IExtension {
 public:
  virtual ~IExtension() = default;

  virtual void Disable() = 0;
  virtual void Dispose() = 0;
  virtual util::Error Enable() = 0;
  // The error state; empty when there is none.
  virtual util::Error GetError() const = 0;
  virtual ExtensionManifest GetManifest() const = 0;
  virtual ToggleInfoExtensionModules GetModules() const = 0;
  virtual ToggleInfoExtensionPermissionsAllModules GetPermissions() const = 0;
  virtual ExtensionState GetState() const = 0;
  virtual util::Result<Page<ExtensionUpdate>> GetUpdates(int64_t limit, int64_t offset) = 0;
  virtual void Install() = 0;
  virtual util::Error ModuleLoad(const std::string& module_id) = 0;
  virtual util::Error ModuleUnload(const std::string& module_id) = 0;
  virtual util::Error PermissionGrant(const std::string& module_id,
                                      const std::string& permission) = 0;
  virtual util::Error PermissionRevoke(const std::string& module_id,
                                       const std::string& permission) = 0;
  virtual util::Error Reload() = 0;
  virtual util::Error Uninstall() = 0;
};

// One installation of an extension, driven by a client through the engine.
class IExtensionInstaller {
 public:
  virtual ~IExtensionInstaller() = default;

  virtual void Cancel() = 0;
  virtual util::Result<ExtensionInstallerMetadata> Finish() = 0;
  // Empty until the metadata is loaded.
  virtual std::optional<ExtensionInstallerMetadata> GetMetadata() const = 0;
  // A copy: a running phase never changes what the caller holds.
  virtual ExtensionInstallerState GetState() const = 0;
  virtual util::Error Start() = 0;
};

class IModuleInstaller {
 public:
  virtual ~IModuleInstaller() = default;

  virtual void Cancel() = 0;
  virtual util::Result<ModuleInstallerMetadata> Finish() = 0;
  virtual std::optional<ModuleInstallerMetadata> GetMetadata() const = 0;
  virtual ModuleInstallerState GetState() const = 0;
  virtual util::Error Start() = 0;
};

// The extension engine as the web routes and the control object see it. Every
// operation is serialised by the engine's lock; unknown ids answer ErrNotFound.
class IEngine {
 public:
  virtual ~IEngine() = default;

  virtual void Dispose() = 0;

  virtual util::Error ExtensionDisable(const std::string& extension_id) = 0;
  virtual util::Error ExtensionEnable(const std::string& extension_id) = 0;
  // The text of the extension's error, or "No error".
  virtual util::Result<std::string> ExtensionGetError(const std::string& extension_id) = 0;
  virtual Page<ExtensionState> ExtensionGetList(int64_t limit, int64_t offset) = 0;
  virtual util::Result<ExtensionManifest> ExtensionGetManifest(const std::string& extension_id) = 0;
  virtual util::Result<ToggleInfoExtensionModules> ExtensionGetModules(
      const std::string& extension_id) = 0;
  virtual util::Result<ToggleInfoExtensionPermissionsAllModules> ExtensionGetPermissions(
      const std::string& extension_id) = 0;
  virtual util::Result<ExtensionState> ExtensionGetState(const std::string& extension_id) = 0;
  virtual util::Result<Page<ExtensionUpdate>> ExtensionGetUpdates(const std::string& extension_id,
                                                                  int64_t limit,
                                                                  int64_t offset) = 0;

  virtual util::Error ExtensionInstallerCancel(const std::string& installer_id) = 0;
  virtual util::Result<ExtensionInstallerState> ExtensionInstallerCreateID(
      const std::string& extension_id, const std::string& version,
      const std::vector<std::string>& icons) = 0;
  virtual util::Result<ExtensionInstallerState> ExtensionInstallerCreatePath(
      const std::string& path, const std::vector<std::string>& icons) = 0;
  virtual util::Result<ExtensionInstallerState> ExtensionInstallerCreateURL(
      const std::string& url, const std::string& version,
      const std::vector<std::string>& icons) = 0;
  // The client's choices are kept as given: an absent list is saved as null.
  virtual util::Result<ExtensionInstallerMetadata> ExtensionInstallerFinish(
      const std::string& installer_id, const std::optional<ToggleLibraryExtensionModules>& modules,
      const std::optional<ToggleLibraryExtensionPermissionsAllModules>& permissions) = 0;
  // `extension_id` may be empty: every installer.
  virtual Page<ExtensionInstallerState> ExtensionInstallerGetList(
      int64_t limit, int64_t offset, const std::string& extension_id) = 0;
  virtual util::Result<ExtensionInstallerMetadata> ExtensionInstallerGetMetadata(
      const std::string& installer_id) = 0;
  virtual util::Result<ExtensionInstallerState> ExtensionInstallerGetState(
      const std::string& installer_id) = 0;
  virtual util::Error ExtensionInstallerStart(const std::string& installer_id) = 0;

  virtual util::Error ExtensionModuleLoad(const std::string& extension_id,
                                          const std::string& module_id) = 0;
  virtual util::Error ExtensionModuleUnload(const std::string& extension_id,
                                            const std::string& module_id) = 0;
  virtual util::Error ExtensionPermissionGrant(const std::string& extension_id,
                                               const std::string& module_id,
                                               const std::string& permission) = 0;
  virtual util::Error ExtensionPermissionRevoke(const std::string& extension_id,
                                                const std::string& module_id,
                                                const std::string& permission) = 0;
  virtual util::Error ExtensionReload(const std::string& extension_id) = 0;
  virtual util::Error ExtensionUninstall(const std::string& extension_id) = 0;

  // Starts the script engine process-wide and the platform channel on `routes`.
  virtual util::Error Initialize(const http::RouteGroup& routes) = 0;

  virtual Page<ModuleState> ModuleGetList(int64_t limit, int64_t offset) = 0;
  virtual util::Result<ModuleManifest> ModuleGetManifest(const std::string& module_id) = 0;
  virtual util::Result<ToggleInfoModulePermissions> ModuleGetPermissions(
      const std::string& module_id) = 0;
  virtual util::Result<ModuleState> ModuleGetState(const std::string& module_id) = 0;
  virtual util::Result<Page<ModuleUpdate>> ModuleGetUpdates(const std::string& module_id,
                                                            int64_t limit, int64_t offset) = 0;
  virtual util::Error ModuleGrant(const std::string& module_id, const std::string& permission) = 0;

  virtual util::Error ModuleInstallerCancel(const std::string& installer_id) = 0;
  virtual util::Result<ModuleInstallerState> ModuleInstallerCreateID(
      const std::string& module_id, const std::string& version) = 0;
  virtual util::Result<ModuleInstallerState> ModuleInstallerCreatePath(const std::string& path) = 0;
  virtual util::Result<ModuleInstallerState> ModuleInstallerCreateURL(
      const std::string& url, const std::string& version) = 0;
  virtual util::Result<ModuleInstallerMetadata> ModuleInstallerFinish(
      const std::string& installer_id,
      const std::optional<ToggleLibraryModulePermissions>& permissions) = 0;
  virtual Page<ModuleInstallerState> ModuleInstallerGetList(int64_t limit, int64_t offset,
                                                            const std::string& module_id) = 0;
  virtual util::Result<ModuleInstallerMetadata> ModuleInstallerGetMetadata(
      const std::string& installer_id) = 0;
  virtual util::Result<ModuleInstallerState> ModuleInstallerGetState(
      const std::string& installer_id) = 0;
  virtual util::Error ModuleInstallerStart(const std::string& installer_id) = 0;

  virtual util::Error ModuleRevoke(const std::string& module_id, const std::string& permission) = 0;
  virtual util::Error ModuleUninstall(const std::string& module_id) = 0;

  // Rebuilds the module loaders and the extensions from "library.json".
  virtual util::Error Reload() = 0;
};

}  // namespace kuv
