// The extension engine: the one object behind IEngine. It owns the module loaders, the
// installed extensions with their isolates and scripts, the installers, the library
// record that mirrors "library.json" and the platform channel.
//
// One lock (EngineMutex) guards the engine and everything it holds; every public
// operation takes it for its whole run, except an update check, which lets it go while
// its download waits. Scripts run under it (their top-level code and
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
#include "kuv/api/engine.h"
#include "kuv/api/module_loaders.h"
#include "kuv/api/module_views.h"
#include "kuv/engine/engine_mutex.h"
#include "kuv/engine/engine_options.h"
#include "kuv/engine/extension_host.h"
#include "kuv/engine/posted_work.h"
#include "kuv/installer/extension_installer.h"
#include "kuv/records/library_manifest.h"
#include "kuv/records/toggle_views.h"
#include "kuv/rpc/rpc_service.h"
#include "sysutil/launch_config.h"
#include "util/error.h"
#include "util/logger.h"
#include "util/string_map.h"

namespace kuv {

class Extension;
class RunWatch;
class ScriptRunner;
class UpdateCheckFlights;
class StrandedIsolates;

class Engine : public IEngine, public IExtensionHost, public std::enable_shared_from_this<Engine> {
 public:
  using Lock = std::unique_lock<EngineMutex>;
  using ExtensionTable = util::StringMap<std::shared_ptr<Extension>>;
  using ExtensionInstallerTable = util::StringMap<std::shared_ptr<IExtensionInstaller>>;
  using ModuleInstallerTable = util::StringMap<std::shared_ptr<IModuleInstaller>>;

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
  void ExtensionRequestUpdates(const std::string& extension_id, int64_t limit, int64_t offset,
                               UpdatesDone done) override;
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
      const util::StringList& icons) override;
  util::Result<ExtensionInstallerState> ExtensionInstallerCreatePath(
      const std::string& path, const util::StringList& icons) override;
  util::Result<ExtensionInstallerState> ExtensionInstallerCreateURL(
      const std::string& url, const std::string& version, const util::StringList& icons) override;
  util::Result<ExtensionInstallerMetadata> ExtensionInstallerFinish(
      const std::string& installer_id, const std::optional<util::StringList>& modules,
      const std::optional<util::JsonObjectText>& permissions) override;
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
      const std::string& installer_id, const std::optional<util::StringList>& permissions) override;
  Page<ModuleInstallerState> ModuleInstallerGetList(int64_t limit, int64_t offset,
                                                    const std::string& module_id) override;
  util::Result<ModuleInstallerMetadata> ModuleInstallerGetMetadata(
      const std::string& installer_id) override;
  util::Result<ModuleInstallerState> ModuleInstallerGetState(
      const std::string& installer_id) override;
  util::Error ModuleInstallerStart(const std::string& installer_id) override;

  // IExtensionHost: what the engine's extensions and their scripts use.
  const Config& config() const override { return config_; }
  const EngineOptions& options() const override { return options_; }
  const std::shared_ptr<util::Logger>& logger() const override { return logger_; }
  const std::shared_ptr<analytics::IAnalyticsSession>& analytics() const override {
    return analytics_;
  }
  std::shared_ptr<RPCService> rpc() const override;
  IEngine* engine() override { return this; }
  std::weak_ptr<IEngineExtensions> WeakExtensions() override { return weak_from_this(); }
  const ModuleLoaderTable& modules() const override { return modules_; }
  std::string GetStoreExtensionUpdateURL() const override;
  std::stop_token closing() const override { return closing_.get_token(); }
  const std::shared_ptr<PostedWork>& posted_work() const override { return work_; }
  void WatchIsolate(const std::string& extension_id, const jsengine::IsolatePtr& isolate) override;
  void UnwatchIsolate(const jsengine::IsolatePtr& isolate) override;
  void DisposeIsolate(const std::string& extension_id,
                      const jsengine::IsolatePtr& isolate) override;
  bool IsolateStranded(const std::string& extension_id) const override;
  bool RunScripts(const jsengine::IsolatePtr& isolate, std::function<void()> work) override;
  std::function<void(std::weak_ptr<jsengine::Isolate>)> HeapLimitHandler(
      std::string extension_id) override;

  // Takes the engine's lock. Every accessor below needs it held.
  Lock AcquireLock() { return Lock(mu_); }
  bool LockHeldByThisThread() const { return mu_.HeldByThisThread(); }

  // The extensions and the library record, under the lock.
  const ExtensionTable& extensions() const { return extensions_; }
  const LibraryManifest& library() const { return library_; }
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

  // `length` letters of "abcdefghijklmnop" from the secure random source.
  static util::Result<std::string> RandomID(size_t length);
  // Sends "control.kuv.engine.error".
  void AnalyticsError(const util::Error& err) const;

  // Told that the scripts of `isolate`, the extension's, were stopped for good: on the
  // script's thread when it reached its heap limit, on the timer thread when a run went
  // on past the run limit. The first may hold the engine's lock (a script run by an
  // engine operation), so the extension is disabled by a task of its own. The engine is
  // held weakly throughout: the task must neither keep it past its owner nor make a
  // script's thread the one that destroys it.
  // The task is the engine's `work`: disposal waits for it, and it leaves a disposed
  // engine alone.
  static void OnScriptsStopped(std::weak_ptr<Engine> engine, std::shared_ptr<PostedWork> work,
                               std::string extension_id, std::weak_ptr<jsengine::Isolate> isolate);

 private:
  // Takes the lock; when it is not free within `patience`, stops the scripts of the
  // watched isolates (all, or those of one extension) until it is.
  Lock LockStoppingScripts(const std::string* extension_id, std::chrono::milliseconds patience);
  std::vector<jsengine::IsolatePtr> WatchedIsolates(const std::string* extension_id) const;
  // The extension the record of a previous run's end names, when it is installed; any
  // other thing at the record's path is removed with a warning. Under the lock, in Reload.
  std::optional<std::string> TakeMemoryExhaustionRecord();
  // After an operation found the extension stopped at a limit: logs the stop and saves
  // the library, before the operation answers.
  void SaveStop(Extension& extension);
  // Marks the entries of the extensions `stopped` (at a limit, while the previous ones
  // were disposed) disabled with an error in `library`, the record just read, and saves
  // it. In Reload, under the lock.
  void SaveStopsInto(LibraryManifest& library, const std::vector<std::string>& stopped);
  // The stop's log line, naming the extension.
  void LogStop(const Extension& extension) const;
  // A save that failed after a stop: reported and logged, since nobody is answered with it.
  void ReportSaveFailure(const util::Error& err) const;
  // The task of OnScriptsStopped: disables the extension unless an operation has let
  // that isolate go meanwhile.
  void StopExtensionAtLimit(const std::string& extension_id,
                            const std::weak_ptr<jsengine::Isolate>& isolate);
  // The watched isolates with their extensions' ids, for the run watch.
  std::vector<std::pair<std::string, jsengine::IsolatePtr>> WatchedEntries() const;

  // One update check as it runs (update_check_flights.h runs one per extension at a
  // time): takes what it needs under the lock, downloads outside it, and takes it again
  // to apply the answer.
  util::Result<Page<ExtensionUpdate>> CheckUpdates(const std::string& extension_id, int64_t limit,
                                                   int64_t offset);
  UpdateCheckFlights& UpdateChecks();

  // The extension of an id, under the lock; null when none.
  std::shared_ptr<Extension> FindExtension(std::string_view extension_id) const;
  std::shared_ptr<IModuleLoader> FindModule(std::string_view module_id) const;
  // The finishing of an extension installer found under the lock; `grant_order` is
  // `permissions`' MembersInKeyOrder, sorted before the lock was taken.
  util::Result<ExtensionInstallerMetadata> FinishExtensionInstaller(
      const std::string& installer_id, IExtensionInstaller& installer,
      const std::optional<util::StringList>& modules,
      const std::optional<util::JsonObjectText>& permissions,
      const std::vector<uint32_t>& grant_order);
  // What a new installer needs of the engine.
  ExtensionInstallerEnvironment InstallerEnvironment() const;
  // Gives the installer `make` builds a fresh id and adds it to the table.
  util::Result<ExtensionInstallerState> AddExtensionInstaller(
      const std::function<util::Result<std::shared_ptr<IExtensionInstaller>>(const std::string&)>&
          make);
  const ModuleLoaders& Registry() const;
  void Event(const std::string& id, analytics::Properties properties = {}) const;
  // The step each operation on one extension, module or installer begins with:
  // under the lock (`lock`, or taken here), run `operation` on the entry of the id, or
  // answer ErrNotFound when there is none (engine_entries.h).
  template <typename Operation>
  auto WithExtension(const std::string& extension_id, Operation&& operation, Lock lock = {});
  template <typename Operation>
  auto WithModule(const std::string& module_id, Operation&& operation);
  template <typename Operation>
  auto WithModuleInstaller(const std::string& installer_id, Operation&& operation);
  template <typename Operation>
  auto WithExtensionInstaller(const std::string& installer_id, Operation&& operation);
  // Runs one changing extension operation under the lock (`lock`, or taken here) and
  // saves the extension after its success; a stop at a limit found on the way is saved
  // whatever the answer, and is the answer when the operation's own scripts reached it.
  template <typename Operation>
  util::Error ChangeExtension(const std::string& extension_id, Operation&& operation,
                              Lock lock = {});

  const Config config_;
  const EngineOptions options_;
  const std::shared_ptr<util::Logger> logger_;
  const std::shared_ptr<analytics::IAnalyticsSession> analytics_;

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  EngineMutex mu_;
  // The platform channel, set by Initialize. Tasks read it through rpc(), so it has a
  // leaf lock of its own.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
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
  // The engine's tasks on the script pool (update checks, disables after a stop), which
  // Dispose closes and waits for.
  const std::shared_ptr<PostedWork> work_;
  // Made by the first check (the flights hold the engine weakly).
  std::once_flag update_checks_made_;
  std::shared_ptr<UpdateCheckFlights> update_checks_;
  // Set by the first Dispose; later callers only wait for it to set dispose_ended_.
  std::atomic<bool> dispose_started_{false};
  std::atomic<bool> dispose_ended_{false};

  // Leaf lock: taken under mu_ or alone, never around an engine or isolate call.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::mutex watch_mu_;
  std::vector<std::pair<std::string, std::weak_ptr<jsengine::Isolate>>> watched_;
  // Stops the runs of the watched isolates that never return; made with the first
  // isolate, ended by Dispose. Guarded by mu_. Last, so that it ends before what its
  // rounds read.
  std::unique_ptr<RunWatch> run_watch_;
  // The isolates whose threads did not come back from a stop; for the engine's life,
  // since a stuck thread may outlive its extension.
  const std::unique_ptr<StrandedIsolates> stranded_;
  // The threads that run script code for the holder of mu_.
  const std::unique_ptr<ScriptRunner> runner_;
};

// Makes the engine and its "extensions" and "tmp" folders.
util::Result<std::shared_ptr<Engine>> NewEngine(Config config, Services services,
                                                EngineOptions options = {});

}  // namespace kuv
