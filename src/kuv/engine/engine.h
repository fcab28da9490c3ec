// The extension engine: the one object behind IEngine. It owns the module loaders, the
// installed extensions with their isolates and scripts, the installers, the library
// record that mirrors "library.json" and the platform channel.
//
// One lock (EngineMutex) guards the engine and everything it holds; every public
// operation takes it for its whole run. Scripts run under it (their top-level code and
// the listeners of lifecycle events), so they reach the engine only from tasks of their
// own. Keep the engine in a shared_ptr for as long as such tasks may run: after Dispose
// the object still answers them (with "not found").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/analytics.h"
#include "jsengine/fwd.h"
#include "kuv/engine/engine_mutex.h"
#include "kuv/installer/extension_installer.h"
#include "kuv/records/engine_interfaces.h"
#include "kuv/records/library_manifest.h"
#include "kuv/records/module_loaders.h"
#include "kuv/records/string_map.h"
#include "kuv/records/toggle_views.h"
#include "kuv/rpc/rpc_service.h"
#include "sysutil/launch_config.h"
#include "util/error.h"
#include "util/logger.h"

namespace kuv {

class Extension;

// The engine's configuration, made by the control object.
struct Config {
  // Development mode (the modes "dev" and "devs").
  bool development = false;
  // The data directory; "library.json" lives here.
  std::string directory_data;
  // Installed extensions go below this folder.
  std::string directory_extensions;
  // Installers' work files.
  std::string directory_temp;
  // Read for the store's staging question.
  sysutil::LaunchConfig system;
};

struct Services {
  std::shared_ptr<util::Logger> logger;
  // The control session: the engine reports on it, and extensions and installers open
  // their sessions from it.
  std::shared_ptr<analytics::IAnalyticsSession> analytics;
};

// The most one extension's script heap may hold. Extension scripts mostly forward calls
// to the platform and keep little state of their own, so this is far more than any of
// them needs, and even a dozen extensions all at their limit leave a desktop machine
// usable. The engine's own limit (about 1.4 GiB and more) would let a single runaway
// script take that much memory and then end the whole process.
inline constexpr size_t kScriptHeapLimit = size_t{128} << 20;

// Settings with product defaults that tests shorten or replace.
struct EngineOptions {
  // The built-in modules; null means BuiltinModuleLoaders(). Must outlive the engine.
  const ModuleLoaders* module_loaders = nullptr;
  // Initialize starts the script engine for the process unless it runs already, and
  // Dispose stops it when Initialize started it. Off: the engine never starts or stops
  // it (tests that run many engines in one process).
  bool manage_script_engine = true;
  RPCServiceOptions rpc{};
  // The extensions' periodic update check.
  std::chrono::milliseconds update_tick{60'000};
  int64_t update_min_age_seconds = 7200;
  // The whole of one update download.
  std::chrono::milliseconds update_timeout{10'000};
  // How long a step that tears scripts down waits before it stops them, and how often it
  // stops them again while they still hold it up.
  std::chrono::milliseconds stop_scripts_interval{50};
  // How long the scripts' own teardown listeners (onDisable) may run before they are
  // stopped.
  std::chrono::milliseconds teardown_grace{2'000};
  // Each extension's isolate: reaching the limit stops its scripts and disables it.
  size_t script_heap_limit = kScriptHeapLimit;
};

class Engine : public IEngine, public std::enable_shared_from_this<Engine> {
 public:
  using Lock = std::unique_lock<EngineMutex>;
  using ExtensionTable = StringMap<std::shared_ptr<Extension>>;
  using ExtensionInstallerTable = StringMap<std::shared_ptr<IExtensionInstaller>>;
  using ModuleInstallerTable = StringMap<std::shared_ptr<IModuleInstaller>>;

  // Use NewEngine.
  Engine(Config config, Services services, EngineOptions options);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // IEngine: lifecycle.
  util::Error Initialize(const http::RouteGroup& routes) override;
  util::Error Reload() override;
  void Dispose() override;

  // IEngine: extensions.
  util::Error ExtensionDisable(const std::string& extension_id) override;
  util::Error ExtensionEnable(const std::string& extension_id) override;
  util::Result<std::string> ExtensionGetError(const std::string& extension_id) override;
  Page<ExtensionState> ExtensionGetList(int64_t limit, int64_t offset) override;
  util::Result<ExtensionManifest> ExtensionGetManifest(const std::string& extension_id) override;
  util::Result<ToggleInfoExtensionModules> ExtensionGetModules(
      const std::string& extension_id) override;
  util::Result<ToggleInfoExtensionPermissionsAllModules> ExtensionGetPermissions(
      const std::string& extension_id) override;
  util::Result<ExtensionState> ExtensionGetState(const std::string& extension_id) override;
  util::Result<Page<ExtensionUpdate>> ExtensionGetUpdates(const std::string& extension_id,
                                                          int64_t limit, int64_t offset) override;
  util::Error ExtensionModuleLoad(const std::string& extension_id,
                                  const std::string& module_id) override;
  util::Error ExtensionModuleUnload(const std::string& extension_id,
                                    const std::string& module_id) override;
  util::Error ExtensionPermissionGrant(const std::string& extension_id,
                                       const std::string& module_id,
                                       const std::string& permission) override;
  util::Error ExtensionPermissionRevoke(const std::string& extension_id,
                                        const std::string& module_id,
                                        const std::string& permission) override;
  util::Error ExtensionReload(const std::string& extension_id) override;
  util::Error ExtensionUninstall(const std::string& extension_id) override;

  // IEngine: extension installers (engine_installer_operations.cc).
  util::Error ExtensionInstallerCancel(const std::string& installer_id) override;
  util::Result<ExtensionInstallerState> ExtensionInstallerCreateID(
      const std::string& extension_id, const std::string& version,
      const std::vector<std::string>& icons) override;
  util::Result<ExtensionInstallerState> ExtensionInstallerCreatePath(
      const std::string& path, const std::vector<std::string>& icons) override;
  util::Result<ExtensionInstallerState> ExtensionInstallerCreateURL(
      const std::string& url, const std::string& version,
      const std::vector<std::string>& icons) override;
  util::Result<ExtensionInstallerMetadata> ExtensionInstallerFinish(
      const std::string& installer_id, const std::optional<ToggleLibraryExtensionModules>& modules,
      const std::optional<ToggleLibraryExtensionPermissionsAllModules>& permissions) override;
  Page<ExtensionInstallerState> ExtensionInstallerGetList(int64_t limit, int64_t offset,
                                                          const std::string& extension_id) override;
  util::Result<ExtensionInstallerMetadata> ExtensionInstallerGetMetadata(
      const std::string& installer_id) override;
  util::Result<ExtensionInstallerState> ExtensionInstallerGetState(
      const std::string& installer_id) override;
  util::Error ExtensionInstallerStart(const std::string& installer_id) override;

  // IEngine: modules and module installers.
  Page<ModuleState> ModuleGetList(int64_t limit, int64_t offset) override;
  util::Result<ModuleManifest> ModuleGetManifest(const std::string& module_id) override;
  util::Result<ToggleInfoModulePermissions> ModuleGetPermissions(
      const std::string& module_id) override;
  util::Result<ModuleState> ModuleGetState(const std::string& module_id) override;
  util::Result<Page<ModuleUpdate>> ModuleGetUpdates(const std::string& module_id, int64_t limit,
                                                    int64_t offset) override;
  util::Error ModuleGrant(const std::string& module_id, const std::string& permission) override;
  util::Error ModuleRevoke(const std::string& module_id, const std::string& permission) override;
  util::Error ModuleUninstall(const std::string& module_id) override;
  util::Error ModuleInstallerCancel(const std::string& installer_id) override;
  util::Result<ModuleInstallerState> ModuleInstallerCreateID(const std::string& module_id,
                                                             const std::string& version) override;
  util::Result<ModuleInstallerState> ModuleInstallerCreatePath(const std::string& path) override;
  util::Result<ModuleInstallerState> ModuleInstallerCreateURL(const std::string& url,
                                                              const std::string& version) override;
  util::Result<ModuleInstallerMetadata> ModuleInstallerFinish(
      const std::string& installer_id,
      const std::optional<ToggleLibraryModulePermissions>& permissions) override;
  Page<ModuleInstallerState> ModuleInstallerGetList(int64_t limit, int64_t offset,
                                                    const std::string& module_id) override;
  util::Result<ModuleInstallerMetadata> ModuleInstallerGetMetadata(
      const std::string& installer_id) override;
  util::Result<ModuleInstallerState> ModuleInstallerGetState(
      const std::string& installer_id) override;
  util::Error ModuleInstallerStart(const std::string& installer_id) override;

  // What the engine's parts (extensions, scripts, installers) use. Fixed for the
  // engine's life, readable without the lock.
  const Config& config() const { return config_; }
  const EngineOptions& options() const { return options_; }
  const std::shared_ptr<util::Logger>& logger() const { return logger_; }
  const std::shared_ptr<analytics::IAnalyticsSession>& analytics() const { return analytics_; }
  // Set by Initialize; null before.
  std::shared_ptr<RPCService> rpc() const;

  // Takes the engine's lock. Every accessor below needs it held.
  Lock AcquireLock() { return Lock(mu_); }
  bool LockHeldByThisThread() const { return mu_.HeldByThisThread(); }

  // The tables and the library record, under the lock.
  const ModuleLoaderTable& modules() const { return modules_; }
  ExtensionTable& extensions() { return extensions_; }
  ExtensionInstallerTable& extension_installers() { return extension_installers_; }
  LibraryManifest& library() { return library_; }
  bool disposed() const { return disposed_; }

  // Makes the extension of a library entry (creating its isolate and, when enabled,
  // loading its scripts); its failures become its error state. Under the lock; the
  // caller adds it to the table.
  std::shared_ptr<Extension> NewExtension(LibraryManifestExtension entry);

  // Persistence, under the lock: each writes the whole library to "library.json".
  util::Error UpdateExtensionManifest(const Extension& extension);
  util::Error RemoveExtensionManifest(std::string_view extension_id);
  util::Error UpdateModuleManifest(const IModuleLoader& loader);
  util::Error RemoveModuleManifest(std::string_view module_id);

  // The store's update list address, with the placeholders of FillUpdateURL.
  std::string GetStoreExtensionUpdateURL() const;
  // `length` letters of "abcdefghijklmnop" from the secure random source.
  static util::Result<std::string> RandomID(size_t length);
  // Sends "control.kuv.engine.error".
  void AnalyticsError(const util::Error& err) const;

  // Requested once Dispose begins: downloads and other waits made for the engine end.
  std::stop_token closing() const { return closing_.get_token(); }

  // The isolates whose scripts a teardown may have to stop, kept apart from the tables so
  // that they can be reached without the engine's lock.
  void WatchIsolate(const std::string& extension_id, const jsengine::IsolatePtr& isolate);
  void UnwatchIsolate(const jsengine::IsolatePtr& isolate);

  // Told on a script's thread that `isolate`, the extension's, reached its heap limit.
  // That thread may hold the engine's lock (a script run by an engine operation), so the
  // extension is disabled by a task of its own. The engine is held weakly throughout:
  // the task must neither keep it past its owner nor make a script's thread the one
  // that destroys it.
  static void OnScriptHeapLimit(std::weak_ptr<Engine> engine, std::string extension_id,
                                std::weak_ptr<jsengine::Isolate> isolate);

 private:
  // Takes the lock; when it is not free within `patience`, stops the scripts of the
  // watched isolates (all, or those of one extension) until it is.
  Lock LockStoppingScripts(const std::string* extension_id, std::chrono::milliseconds patience);
  std::vector<jsengine::IsolatePtr> WatchedIsolates(const std::string* extension_id) const;
  // The task of OnScriptHeapLimit: disables the extension unless an operation has let
  // that isolate go meanwhile.
  void StopExtensionAtHeapLimit(const std::string& extension_id,
                                const std::weak_ptr<jsengine::Isolate>& isolate);

  // The extension of an id, under the lock; null when none.
  std::shared_ptr<Extension> FindExtension(std::string_view extension_id) const;
  std::shared_ptr<IModuleLoader> FindModule(std::string_view module_id) const;
  // Installers (engine_installer_operations.cc), under the lock.
  std::shared_ptr<IExtensionInstaller> FindExtensionInstaller(std::string_view installer_id) const;
  // What a new installer needs of the engine.
  ExtensionInstallerEnvironment InstallerEnvironment() const;
  // Gives the installer `make` builds a fresh id and adds it to the table.
  util::Result<ExtensionInstallerState> AddExtensionInstaller(
      const std::function<util::Result<std::shared_ptr<IExtensionInstaller>>(const std::string&)>&
          make);
  const ModuleLoaders& Registry() const;
  void Event(const std::string& id, analytics::Properties properties = {}) const;
  // Runs one changing extension operation and saves the extension after its success.
  template <typename Operation>
  util::Error ChangeExtension(const std::string& extension_id, Operation&& operation);

  const Config config_;
  const EngineOptions options_;
  const std::shared_ptr<util::Logger> logger_;
  const std::shared_ptr<analytics::IAnalyticsSession> analytics_;

  EngineMutex mu_;
  // The platform channel, set by Initialize. Tasks read it through rpc(), so it has a
  // leaf lock of its own.
  mutable std::mutex rpc_mu_;
  std::shared_ptr<RPCService> rpc_;
  // Guarded by mu_.
  ModuleLoaderTable modules_;
  ExtensionTable extensions_;
  ModuleInstallerTable module_installers_;
  ExtensionInstallerTable extension_installers_;
  LibraryManifest library_;
  bool disposed_ = false;
  bool script_engine_started_ = false;

  std::stop_source closing_;
  // Set by the first Dispose; later callers only wait for it.
  std::atomic<bool> dispose_started_{false};

  // Leaf lock: taken under mu_ or alone, never around an engine or isolate call.
  mutable std::mutex watch_mu_;
  std::vector<std::pair<std::string, std::weak_ptr<jsengine::Isolate>>> watched_;
};

// Makes the engine and its "extensions" and "tmp" folders.
util::Result<std::shared_ptr<Engine>> NewEngine(Config config, Services services,
                                                EngineOptions options = {});

}  // namespace kuv
