// The engine's extensions: the interface of one installed extension, and the engine's
// operations on them as the web routes see them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kuv/api/page.h"
#include "kuv/api/update_check.h"
#include "kuv/records/extension_manifest.h"
#include "kuv/records/extension_state.h"
#include "kuv/records/toggle_views.h"
#include "kuv/records/update_manifest.h"
#include "util/error.h"

namespace kuv {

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
  // An update check comes in two steps, each under the lock, with the download between
  // them outside it: the first records the check's time and says what to fetch; the
  // second takes the fetched entry, or the fetch's failure, once the engine has seen
  // that the extension is still the installation the check was made for.
  virtual UpdateCheck BeginUpdateCheck() = 0;
  virtual util::Result<Page<ExtensionUpdate>> FinishUpdateCheck(
      const UpdateCheck& check, util::Result<UpdateManifestExtensions> downloaded) = 0;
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

// The answer of an update check, for a caller that does not wait for it.
using UpdatesDone = std::function<void(const util::Result<Page<ExtensionUpdate>>&)>;

// The engine's operations on its extensions. Every operation is serialised by the
// engine's lock; unknown ids answer ErrNotFound.
class IEngineExtensions {
 public:
  virtual ~IEngineExtensions() = default;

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
  // Downloads without holding the lock. The answer is applied to the extension (and
  // saved) only when it is still the installation that asked; one removed meanwhile is
  // ErrNotFound. One check per extension is under way at a time: a caller that comes
  // meanwhile with the same paging gets the answer of that one, and one with other
  // paging waits for it to end before its own begins.
  virtual util::Result<Page<ExtensionUpdate>> ExtensionGetUpdates(const std::string& extension_id,
                                                                  int64_t limit,
                                                                  int64_t offset) = 0;
  // The same check for a caller that must not wait (a script): the call returns at once,
  // takes no lock of the engine's (code running under it may call it), and `done` gets
  // the answer later on another thread. Once the engine's disposal has begun, `done` is
  // let go uncalled.
  virtual void ExtensionRequestUpdates(const std::string& extension_id, int64_t limit,
                                       int64_t offset, UpdatesDone done) = 0;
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
};

}  // namespace kuv
