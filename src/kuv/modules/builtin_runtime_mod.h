// The runtime module: a script's view of its own extension (manifest, modules,
// permissions, platform, self-reload, update check), messaging through the platform,
// and the extension's lifecycle events, which the engine fires through the instance.
//
// Every engine query runs on a task of the script's queue, never on the script's own
// thread: scripts may run while the engine's lock is held, and that lock is not
// re-entrant.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuv/api/runtime_events.h"
#include "kuv/modules/builtin_module.h"
#include "kuv/script/event_handler.h"

namespace kuv {

std::shared_ptr<IModuleLoader> NewRuntimeModule(const ModuleLoaderEngine& engine,
                                                const ToggleLibraryModulePermissions& permissions);

// What `getPlatformInfo` answers; fixed for the build.
inline constexpr std::string_view kRuntimeOS = "linux";
inline constexpr std::string_view kRuntimeArch = "x86-64";

class ModuleRuntimeLoader : public BuiltinModuleLoader {
 public:
  ModuleRuntimeLoader(const ModuleLoaderEngine& engine,
                      const ToggleLibraryModulePermissions& permissions);

 protected:
  std::shared_ptr<BuiltinModuleInstance> NewInstance(
      std::shared_ptr<ModuleContext> context,
      ToggleLibraryExtensionPermissions permissions) override;
};

class ModuleRuntimeInstance : public BuiltinModuleInstance,
                              public IRuntimeEvents,
                              public std::enable_shared_from_this<ModuleRuntimeInstance> {
 public:
  enum Event {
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
  static const std::array<std::string_view, kEventCount> kEventNames;
  static const std::array<std::string_view, 7> kFunctionNames;

  using BuiltinModuleInstance::BuiltinModuleInstance;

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

 protected:
  void MakeResources(std::vector<util::Error>& errors) override;
  void Install() override;

 private:
  using Answer = util::Result<std::optional<util::JsonValue>>;

  // "kuv.runtime.<name>"
  static std::string MethodOf(std::string_view name);

  // The script functions, by their index in kFunctionNames.
  void OnCall(size_t function, jsengine::FunctionCallbackInfo& info);
  // The engine queries both routes share.
  util::Result<util::JsonValue> QueryManifest() const;
  util::Result<util::JsonValue> QueryUpdateCheck() const;
  util::Result<util::JsonValue> QueryModules() const;
  util::Result<util::JsonValue> QueryPermissions() const;
  static util::JsonValue PlatformInfo();
  // Granted when the manifest requires "reload", or offers it and it is granted.
  util::Error CheckReload() const;
  // Reloads the extension from a task of its own, after the caller has its answer.
  void StartReload() const;
  void Reload() const;
  // Tells the platform, then this script's listeners, that `message` was sent.
  void DispatchMessage(util::JsonValue message);

  // Platform requests.
  void RegisterPlatformHandlers();
  Answer OnExtensionClick(const std::vector<util::JsonValue>& params);

  void Fire(Event event);
  void FireAny(Event event, std::vector<util::JsonValue> values);
  IEngine* Engine() const;

  jsengine::ObjectPtr object_;
  std::array<jsengine::FunctionPtr, 7> functions_;
  std::array<std::shared_ptr<EventHandler>, kEventCount> events_;
  // Set by Unload: an event fired afterwards reaches neither listeners nor the platform.
  std::atomic<bool> unloaded_{false};
};

}  // namespace kuv
