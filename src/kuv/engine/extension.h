// One installed extension while the process runs: its isolate, one script per entry of
// its manifest's "scripts", its error state, its periodic update check and its
// analytics session. The engine calls every operation with its lock held; the
// extension has no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "jsengine/fwd.h"
#include "kuv/api/extensions.h"
#include "kuv/api/modules.h"
#include "kuv/engine/extension_script.h"
#include "kuv/records/library_manifest.h"
#include "kuv/script/pending_calls.h"
#include "kuv/script/platform_lane.h"
#include "util/error.h"

namespace kuv {

class IExtensionHost;
class UpdateTask;

class Extension : public IExtension {
 public:
  // Use Engine::NewExtension.
  Extension(IExtensionHost& host, LibraryManifestExtension entry);
  ~Extension() override;
  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;

  // Completes the creation: manifest, isolate, scripts when enabled, update task. Its
  // failures become the error state.
  void Create();

  void Disable() override;
  void Dispose() override;
  util::Error Enable() override;
  util::Error GetError() const override { return error_; }
  ExtensionManifest GetManifest() const override { return entry_.manifest; }
  ToggleInfoExtensionModules GetModules() const override;
  ToggleInfoExtensionPermissionsAllModules GetPermissions() const override;
  ExtensionState GetState() const override { return entry_.state; }
  UpdateCheck BeginUpdateCheck() override;
  util::Result<Page<ExtensionUpdate>> FinishUpdateCheck(
      const UpdateCheck& check, util::Result<UpdateManifestExtensions> downloaded) override;
  void Install() override;
  util::Error ModuleLoad(const std::string& module_id) override;
  util::Error ModuleUnload(const std::string& module_id) override;
  util::Error PermissionGrant(const std::string& module_id, const std::string& permission) override;
  util::Error PermissionRevoke(const std::string& module_id,
                               const std::string& permission) override;
  util::Error Reload() override;
  util::Error Uninstall() override;

  // When the isolate's scripts were stopped for good (its heap reached its limit, or a
  // run went on past the run limit): the extension ends disabled, as one whose script
  // failed, with that limit as its error, and its isolate is disposed (a new one is made
  // when it is enabled again). Returns that error; none when no limit was reached.
  util::Error StopAtLimit();
  // Whether the error state is such a stop.
  bool StoppedAtLimit() const { return stopped_at_limit_; }
  // Runs `step` and tells whether it stopped this extension at a limit (StopAtLimit,
  // called by the step or by what it ran), so that the caller saves that stop before it
  // answers.
  template <typename Step>
  bool StoppedDuring(Step&& step) {
    const uint64_t stops = stop_count_;
    step();
    return stop_count_ != stops;
  }
  // Leaves `err` as the error state, reported as every error state is.
  void SetErrorState(const util::Error& err) { SetError(err); }

  // The library entry as it is now (state, manifest, loaded modules, grants).
  const LibraryManifestExtension& entry() const { return entry_; }
  const std::string& id() const { return entry_.state.id; }
  // Null before creation made it and after Dispose.
  const jsengine::IsolatePtr& isolate() const { return isolate_; }
  // The running scripts, in manifest order.
  const std::vector<std::unique_ptr<ExtensionScript>>& scripts() const { return scripts_; }
  // The calls its scripts wait on, of every script and every load of them.
  const std::shared_ptr<PendingCalls>& pending_calls() const { return pending_calls_; }
  // The lane of the platform's deliveries to the scripts loaded now; each unload closes
  // it and opens the next scripts' own.
  const std::shared_ptr<PlatformLane>& platform_lane() const { return platform_lane_; }

 private:
  // Keeps `err` as the error state (its text cut when long; an operation that fails
  // answers with the error as kept) and reports it.
  void SetError(const util::Error& err);
  util::Error ReloadManifest();
  util::Error ReloadScripts();
  void UnloadScripts();
  void StartUpdateTask();
  void AnalyticsError(const util::Error& err) const;
  // `err`, once it has been reported to analytics.
  util::Error Reported(util::Error err) const;
  // Applies `change` to every script, in order; each failure is wrapped with what
  // `describe` says of that script, reported, and all are joined.
  util::Error ChangeEveryScript(const std::function<util::Error(ExtensionScript&)>& change,
                                const std::function<std::string(const ExtensionScript&)>& describe);
  // ChangeEveryScript over the scripts that hold an instance of the module.
  util::Error ChangeEveryInstance(
      const std::string& module_id, const std::function<util::Error(ExtensionScript&)>& change,
      const std::function<std::string(const ExtensionScript&)>& describe);
  // The loader of an installed module, or the reported failure.
  util::Result<std::shared_ptr<IModuleLoader>> InstalledModule(const std::string& module_id) const;
  // Fails (reported) when the module's manifest does not list the permission.
  util::Error CheckModuleDeclares(const IModuleLoader& loader, const std::string& module_id,
                                  const std::string& permission) const;
  void Event(const std::string& id, analytics::Properties properties = {}) const;
  // Calls `fire` with the runtime events of each script that has them, in order, on a
  // thread of the engine's (IExtensionHost::RunScripts). The platform hears the event
  // once from each script, also when that thread is left behind at a stop.
  void FireRuntimeEvents(std::function<void(IRuntimeEvents&)> fire) const;
  // Fails (reported, the state unchanged) while the isolate stopped last still waits for
  // its thread.
  util::Error RefuseWhileStranded() const;
  // Fails (reported, the state unchanged) once the extension is disposed: an uninstall
  // whose folder's removal failed leaves it so, its scripts partly gone, with that
  // failure as its error, which the refusal carries.
  util::Error RefuseWhenDisposed() const;
  // Makes the isolate when there is none yet (creation failed before it, or the last
  // one reached its heap limit).
  util::Error EnsureIsolate();
  // Stops and disposes the isolate, if any.
  void DisposeIsolate();

  IExtensionHost& host_;
  LibraryManifestExtension entry_;
  std::vector<std::unique_ptr<ExtensionScript>> scripts_;
  const std::shared_ptr<PendingCalls> pending_calls_ = std::make_shared<PendingCalls>();
  std::shared_ptr<PlatformLane> platform_lane_ = PlatformLane::New();
  jsengine::IsolatePtr isolate_;
  std::shared_ptr<UpdateTask> update_task_;
  util::Error error_;
  std::shared_ptr<analytics::IAnalyticsSession> session_;
  bool disposed_ = false;
  bool stopped_at_limit_ = false;
  uint64_t stop_count_ = 0;
};

}  // namespace kuv
