// The runtime module: a script's view of its own extension (manifest, modules,
// permissions, platform, self-reload, update check), messaging through the platform,
// and the extension's lifecycle events, which the engine fires through the instance.
//
// Every engine query runs on a task of the script's queue, never on the script's own
// thread: scripts may run while the engine's lock is held, and that lock is not
// re-entrant. The one exception is the update check, which only hands the engine its
// settle (ExtensionRequestUpdates takes no engine lock and never waits), for a script's
// call and for the platform's alike.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuv/api/runtime_events.h"
#include "kuv/modules/declared_module.h"
#include "kuv/modules/module_table.h"
#include "kuv/script/event_handler.h"

namespace kuv {

std::shared_ptr<IModuleLoader> NewRuntimeModule(const ModuleLoaderEngine& engine,
                                                const ToggleLibraryModulePermissions& permissions);

// What `getPlatformInfo` answers; fixed for the build.
inline constexpr std::string_view kRuntimeOS = "linux";
inline constexpr std::string_view kRuntimeArch = "x86-64";

class ModuleRuntimeInstance : public DeclaredModuleInstance<ModuleRuntimeInstance>,
                              public IRuntimeEvents {
 public:
  // The events, in the order of the table.
  enum EventIndex {
    kOnInstall,
    kOnUninstall,
    kOnEnable,
    kOnDisable,
    kOnUpdateAvailable,
    kOnPermissionGrant,
    kOnPermissionRevoke,
    kOnModuleLoad,
    kOnModuleUnload,
    kOnExtensionClick,
    kOnMessage,
    kEventCount,
  };

  static const ModuleTable<ModuleRuntimeInstance>& Table();

  using DeclaredModuleInstance::DeclaredModuleInstance;

  // Events fired afterwards reach neither listeners nor the platform.
  void Unload() override;

  void InvokeInstall() override;
  void InvokeUninstall() override;
  void InvokeEnable() override;
  void InvokeDisable() override;
  void InvokeUpdateAvailable(const ExtensionUpdate& update) override;
  void InvokePermissionGrant(const std::string& module_id, const std::string& permission) override;
  void InvokePermissionRevoke(const std::string& module_id, const std::string& permission) override;
  void InvokeModuleLoad(const ModuleState& module) override;
  void InvokeModuleUnload(const ModuleState& module) override;
  void SendPendingNotices() override;

 private:
  // The engine queries both routes share.
  util::Result<util::JsonValue> QueryManifest() const;
  util::Result<util::JsonValue> QueryPlatformInfo() const;
  // The update check of a script or the platform: joins the extension's check under
  // way, or starts one, and settles when it ends.
  void RequestUpdateCheck(ValueSettle settle) const;
  util::Result<util::JsonValue> QueryModules() const;
  util::Result<util::JsonValue> QueryPermissions() const;
  // Granted when the manifest requires "reload", or offers it and it is granted.
  util::Error CheckReload() const;
  // Reloads the extension from a task of its own, after the caller has its answer.
  void StartReload() const;
  void Reload() const;
  // sendMessage: its first argument, or parameter, is the message.
  util::Error SendMessage(const Method& method, const Method::Args& args);
  Method::Answer SendMessageFromPlatform(const Method& method, const RPCRequest& request);
  // Tells the platform (unless another script of the extension has), then this
  // script's listeners, that `message` was sent.
  void DispatchMessage(util::JsonValue message, bool notify_platform);
  // The platform's click on the extension is counted before the listeners hear of it.
  void ReportExtensionClick() const;

  void Fire(EventIndex index);
  void FireAny(EventIndex index, std::vector<util::JsonValue> values);
  IEngine* Engine() const;

  // Set by Unload: an event fired afterwards reaches neither listeners nor the platform.
  std::atomic<bool> unloaded_{false};
};

using ModuleRuntimeLoader = DeclaredModuleLoader<ModuleRuntimeInstance>;

}  // namespace kuv
