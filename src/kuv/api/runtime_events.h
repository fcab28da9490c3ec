// The lifecycle events an extension fires into each of its scripts. The runtime
// module's instance implements them; the engine finds that instance among a script's
// module instances and calls it, so that the engine needs no knowledge of the module.
#pragma once

#include <string>

#include "kuv/records/module_state.h"
#include "kuv/records/update_manifest.h"

namespace kuv {

class IRuntimeEvents {
 public:
  virtual ~IRuntimeEvents() = default;

  virtual void InvokeInstall() = 0;
  virtual void InvokeUninstall() = 0;
  virtual void InvokeEnable() = 0;
  virtual void InvokeDisable() = 0;
  // An update whose version is above the installed one.
  virtual void InvokeUpdateAvailable(const ExtensionUpdate& update) = 0;
  virtual void InvokePermissionGrant(const std::string& module_id,
                                     const std::string& permission) = 0;
  virtual void InvokePermissionRevoke(const std::string& module_id,
                                      const std::string& permission) = 0;
  virtual void InvokeModuleLoad(const ModuleState& module) = 0;
  virtual void InvokeModuleUnload(const ModuleState& module) = 0;
  // For an event whose listeners a stop left running: tells the platform of it now,
  // in place of the run, which tells it nothing more should it return.
  virtual void SendPendingNotices() = 0;
};

}  // namespace kuv
