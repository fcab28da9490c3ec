// The engine's modules: the interfaces of an installed module's loader and of its
// instance in one script, and the engine's operations on modules as the web routes see
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kuv/api/page.h"
#include "kuv/records/module_manifest.h"
#include "kuv/records/module_state.h"
#include "kuv/records/permissions.h"
#include "kuv/records/toggle_views.h"
#include "kuv/records/update_manifest.h"
#include "util/error.h"

namespace kuv {

// What a module instance is given for one script; made by the engine's script host.
class ModuleContext;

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

// The engine's operations on its modules. Every operation is serialised by the
// engine's lock; unknown ids answer ErrNotFound.
class IEngineModules {
 public:
  virtual ~IEngineModules() = default;

  virtual Page<ModuleState> ModuleGetList(int64_t limit, int64_t offset) = 0;
  virtual util::Result<ModuleManifest> ModuleGetManifest(const std::string& module_id) = 0;
  virtual util::Result<ToggleInfoModulePermissions> ModuleGetPermissions(
      const std::string& module_id) = 0;
  virtual util::Result<ModuleState> ModuleGetState(const std::string& module_id) = 0;
  virtual util::Result<Page<ModuleUpdate>> ModuleGetUpdates(const std::string& module_id,
                                                            int64_t limit, int64_t offset) = 0;
  virtual util::Error ModuleGrant(const std::string& module_id, const std::string& permission) = 0;
  virtual util::Error ModuleRevoke(const std::string& module_id, const std::string& permission) = 0;
  virtual util::Error ModuleUninstall(const std::string& module_id) = 0;
};

}  // namespace kuv
