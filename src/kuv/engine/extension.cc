#include "kuv/engine/extension.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "jsengine/isolate.h"
#include "kuv/api/module_views.h"
#include "kuv/engine/extension_host.h"
#include "kuv/engine/memory_exhaustion_record.h"
#include "kuv/engine/posted_work.h"
#include "kuv/engine/update_task.h"
#include "kuv/records/permissions.h"
#include "kuv/records/toggle_views.h"
#include "util/excerpt.h"
#include "util/file.h"
#include "util/path.h"
#include "util/version.h"

namespace kuv {

namespace {

util::JsonValue OptionalJSON(const std::optional<ToggleLibraryExtensionModules>& modules) {
  return modules ? util::JsonValue(*modules) : util::JsonValue();
}

util::JsonValue OptionalJSON(
    const std::optional<ToggleLibraryExtensionPermissionsAllModules>& grants) {
  return grants ? ToJSON(*grants) : util::JsonValue();
}

// Why an extension whose stopped script has not returned (stuck inside an engine
// builtin) does not start again until it has.
constexpr std::string_view kPreviousScriptsRunning =
    "the extension's previous scripts have not stopped yet";

// What the extension's error says when its scripts were stopped at the heap limit.
util::Error HeapLimitError(size_t limit) {
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr std::string_view kStopped =
      "scripts stopped: the extension reached its script heap limit";
  if (limit == 0) return util::NewError(std::string(kStopped));  // the engine's own
  if (limit % kMiB == 0) return util::Errorf("{} of {} MiB", kStopped, limit / kMiB);
  return util::Errorf("{} of {} bytes", kStopped, limit);
}

// What the extension's error says when a run of its scripts went on past the limit.
util::Error RunTimeLimitError(std::chrono::milliseconds limit) {
  constexpr std::string_view kFormat =
      "scripts stopped: a script ran longer than {} without returning";
  if (limit.count() % 1000 == 0) {
    return util::Errorf(kFormat, fmt::format("{} s", limit.count() / 1000));
  }
  return util::Errorf(kFormat, fmt::format("{} ms", limit.count()));
}

// The most of an error's text that an extension keeps. Several scripts' failures, each
// naming its file and place, fit whole; a script that throws an error of megabytes does
// not make every reading of the error, nor its analytics records, as large.
constexpr size_t kMaxKeptErrorBytes = 16 * 1024;

// `err` as the extension keeps it: itself when short, else its text cut as a quoted
// value is, with the count of bytes left out.
util::Error KeptError(const util::Error& err) {
  if (!err) return err;
  const std::string message = err.Message();
  if (message.size() <= kMaxKeptErrorBytes) return err;
  return util::NewError(util::Excerpt(message, kMaxKeptErrorBytes));
}

}  // namespace

Extension::Extension(IExtensionHost& host, LibraryManifestExtension entry)
    : host_(host), entry_(std::move(entry)) {
  if (host_.analytics()) {
    session_ = host_.analytics()->NewSession(analytics::Session{
        .id = "control.kuv.extension.session",
        .properties = {{"name", entry_.manifest.name},
                       {"version", entry_.manifest.version},
                       {"id", entry_.state.id}},
    });
  }
}

Extension::~Extension() { Dispose(); }

void Extension::Create() {
  if (util::Error err = ReloadManifest()) {
    SetError(err);
    return;
  }
  // An isolate of the extension's that a stop left waiting for its thread keeps a new one
  // from being made, and the scripts from starting, until that thread has returned (an
  // enable then makes it): the extension is made all the same, with its update task.
  const bool stranded = host_.IsolateStranded(entry_.state.id);
  if (!stranded) {
    if (util::Error err = EnsureIsolate()) {
      SetError(err);
      return;
    }
    if (entry_.state.enabled) {
      if (util::Error err = Reload()) return;
    }
  }
  StartUpdateTask();
  Event("control.kuv.extension.create", {{"modules", OptionalJSON(entry_.modules)},
                                         {"permission", OptionalJSON(entry_.permissions)},
                                         {"manifest", ToJSON(entry_.manifest)},
                                         {"name", entry_.manifest.name},
                                         {"version", entry_.manifest.version},
                                         {"id", entry_.state.id},
                                         {"install_path", entry_.state.path},
                                         {"has_public_key", !entry_.state.public_key.empty()},
                                         {"enabled", entry_.state.enabled},
                                         {"has_error", entry_.state.has_error},
                                         {"is_external", entry_.state.path_external},
                                         {"time_installed", entry_.state.time_installed}});
  if (stranded && entry_.state.enabled) {
    // Not started: it ends disabled, as one whose start failed, and an enable starts it.
    entry_.state.enabled = false;
    SetError(util::NewError(std::string(kPreviousScriptsRunning)));
    return;
  }
  SetError({});
}

util::Error Extension::RefuseWhileStranded() const {
  if (isolate_ || !host_.IsolateStranded(entry_.state.id)) return {};
  return Reported(util::NewError(std::string(kPreviousScriptsRunning)));
}

util::Error Extension::EnsureIsolate() {
  if (isolate_) return {};
  if (disposed_) return util::NewError("extension is disposed");
  // Each such thread keeps a processor core: a new isolate beside it would let an
  // extension that gets stuck again take one more every time.
  if (host_.IsolateStranded(entry_.state.id)) {
    return util::NewError(std::string(kPreviousScriptsRunning));
  }
  jsengine::IsolateOptions options{
      .heap_limit = host_.options().script_heap_limit,
      .on_heap_limit = host_.HeapLimitHandler(entry_.state.id),
      .oom_record_path = MemoryExhaustionRecordPath(host_.config().directory_data),
      .oom_record = MemoryExhaustionRecord(entry_.state.id),
  };
  util::Result<jsengine::IsolatePtr> isolate = jsengine::NewIsolate(std::move(options));
  if (!isolate.ok()) return util::Wrap(isolate.error(), "failed to create a new isolate");
  isolate_ = *isolate;
  host_.WatchIsolate(entry_.state.id, isolate_);
  return {};
}

void Extension::DisposeIsolate() {
  if (!isolate_) return;
  isolate_->TerminateExecution();
  host_.UnwatchIsolate(isolate_);
  host_.DisposeIsolate(entry_.state.id, isolate_);
  isolate_.reset();
}

util::Error Extension::StopAtLimit() {
  if (!isolate_) return {};
  util::Error err;
  if (isolate_->HeapLimitReached()) {
    err = HeapLimitError(host_.options().script_heap_limit);
  } else if (isolate_->RunTimeLimitReached()) {
    err = RunTimeLimitError(host_.options().script_run_limit);
  } else {
    return {};
  }
  entry_.state.enabled = false;
  // The scripts' onDisable listeners cannot run any more, but the platform still hears
  // of the disable.
  if (!scripts_.empty()) UnloadScripts();
  DisposeIsolate();
  SetError(err);
  stopped_at_limit_ = true;
  ++stop_count_;
  return err;
}

void Extension::StartUpdateTask() {
  const UpdateTaskSettings settings{.tick = host_.options().update_tick,
                                    .min_age_seconds = host_.options().update_min_age_seconds};
  // The task reaches the extension only through the engine, by id: it may outlive both.
  std::weak_ptr<IEngineExtensions> engine = host_.WeakExtensions();
  auto session = session_;
  auto logger = host_.logger();
  std::string id = entry_.state.id;
  update_task_ = UpdateTask::Start(
      settings, entry_.state.last_update_check, host_.posted_work(),
      [=](std::function<void()> finished) {
        const std::shared_ptr<IEngineExtensions> owner = engine.lock();
        if (!owner) return;
        if (session)
          session->Event(
              analytics::Event{.id = "control.kuv.extension.updates.auto_check", .properties = {}});
        // Shares the answer of a check already under way (a route's, a script's).
        owner->ExtensionRequestUpdates(
            id, 1, 0,
            [session, logger,
             finished = std::move(finished)](const util::Result<Page<ExtensionUpdate>>& updates) {
              finished();
              if (updates.ok()) return;
              if (session) {
                session->Event(
                    analytics::Event{.id = "control.kuv.extension.error",
                                     .properties = {{"error", updates.error().Message()}}});
              }
              if (logger) logger->Err(updates.error());
            });
      });
}

void Extension::Event(const std::string& id, analytics::Properties properties) const {
  if (session_) session_->Event(analytics::Event{.id = id, .properties = std::move(properties)});
}

void Extension::AnalyticsError(const util::Error& err) const {
  Event("control.kuv.extension.error", {{"error", err.Message()}});
}

void Extension::SetError(const util::Error& whole) {
  const util::Error err = KeptError(whole);
  if (err) {
    AnalyticsError(err);
    Event("control.kuv.extension.set_error", {{"error", err.Message()}});
  } else {
    Event("control.kuv.extension.set_error");
  }
  entry_.state.has_error = static_cast<bool>(err);
  error_ = err;
  stopped_at_limit_ = false;
}

util::Error Extension::ReloadManifest() {
  util::Result<ExtensionManifest> manifest = ReadExtensionManifest(entry_.state.path);
  util::Error err;
  if (manifest.ok()) {
    entry_.manifest = *manifest;
  } else {
    err = util::Wrap(manifest.error(), "failed to reload extension manifest");
  }
  Event("control.kuv.extension.reload_manifest",
        {{"manifest", manifest.ok() ? ToJSON(*manifest) : util::JsonValue()}});
  return err;
}

void Extension::FireRuntimeEvents(std::function<void(IRuntimeEvents&)> fire) const {
  auto runtimes = std::make_shared<std::vector<std::shared_ptr<IRuntimeEvents>>>();
  for (const auto& script : scripts_) {
    if (const std::shared_ptr<IRuntimeEvents>& runtime = script->runtime()) {
      runtimes->push_back(runtime);
    }
  }
  if (runtimes->empty()) return;
  // The next script to have the event. The thread that fires it takes one script at a
  // time, and should it be left behind, this thread takes the rest at once: no script
  // has the event twice, whenever the stuck run returns.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  const auto fire_from_next = [runtimes, fire, next] {
    for (size_t i = next->fetch_add(1); i < runtimes->size(); i = next->fetch_add(1)) {
      fire(*(*runtimes)[i]);
    }
  };
  // The listeners run on a thread the engine's lock holder waits for with a bound; a stop
  // of theirs is the caller's to find (StopAtLimit).
  if (host_.RunScripts(isolate_, fire_from_next)) return;
  // Left behind at a stop: the listeners can run no more (their calls now fail at once),
  // but the platform still hears of the event from every script, as it does after any
  // stop: from the stuck script now (a notice that follows its listeners would otherwise
  // wait for them), and from those the stuck run has not reached yet as they are fired.
  const size_t reached = std::min(next->exchange(runtimes->size()), runtimes->size());
  if (reached > 0) (*runtimes)[reached - 1]->SendPendingNotices();
  if (reached == runtimes->size()) return;
  host_.RunScripts(isolate_, [runtimes, fire, reached] {
    for (size_t i = reached; i < runtimes->size(); ++i) fire(*(*runtimes)[i]);
  });
}

void Extension::UnloadScripts() {
  // What the platform sent the scripts and they have not yet heard goes now: they may
  // be stuck, and will be gone.
  platform_lane_->Close();
  platform_lane_ = PlatformLane::New();
  std::vector<std::string> origins;
  origins.reserve(scripts_.size());
  for (const auto& script : scripts_) origins.push_back(script->origin());
  Event("control.kuv.extension.unload_scripts", {{"scripts", origins}});
  FireRuntimeEvents([](IRuntimeEvents& runtime) { runtime.InvokeDisable(); });
  for (const auto& script : scripts_) script->Dispose();
  scripts_.clear();
}

util::Error Extension::ReloadScripts() {
  Event("control.kuv.extension.reload_scripts", {{"scripts", entry_.manifest.scripts}});
  UnloadScripts();
  if (util::Error err = EnsureIsolate()) return err;
  for (const std::string& origin : entry_.manifest.scripts) {
    util::Result<std::unique_ptr<ExtensionScript>> script =
        ExtensionScript::New(host_, *this, isolate_, origin);
    if (!script.ok()) {
      UnloadScripts();
      return util::Wrapf(script.error(), "failed to load {}", origin);
    }
    scripts_.push_back(std::move(*script));
  }
  FireRuntimeEvents([](IRuntimeEvents& runtime) { runtime.InvokeEnable(); });
  return {};
}

void Extension::Disable() {
  Event("control.kuv.extension.disable");
  // Scripts stopped at a limit before the engine's task came to disable them.
  StopAtLimit();
  entry_.state.enabled = false;
  UnloadScripts();
}

util::Error Extension::RefuseWhenDisposed() const {
  if (!disposed_) return {};
  constexpr std::string_view kDisposed = "extension is disposed";
  return Reported(error_ ? util::Wrap(error_, std::string(kDisposed))
                         : util::NewError(std::string(kDisposed)));
}

util::Error Extension::Enable() {
  Event("control.kuv.extension.enable");
  if (util::Error err = RefuseWhenDisposed()) return err;
  // Scripts stopped at a limit before the engine's task came to disable them.
  StopAtLimit();
  if (entry_.state.enabled) return {};
  if (util::Error err = RefuseWhileStranded()) return err;
  entry_.state.enabled = true;
  util::Error err = ReloadScripts();
  // A script stopped at a limit fails with a bare termination, and a listener stopped
  // there fails nothing at all: name the cause either way.
  if (util::Error limit = StopAtLimit()) return limit;
  if (err) {
    entry_.state.enabled = false;
    SetError(err);
    return error_;
  }
  return {};
}

util::Error Extension::Reload() {
  Event("control.kuv.extension.reload");
  if (util::Error err = RefuseWhenDisposed()) return err;
  if (util::Error err = ReloadManifest()) {
    SetError(err);
    return error_;
  }
  StopAtLimit();
  if (util::Error err = RefuseWhileStranded()) return err;
  entry_.state.enabled = true;
  util::Error err = ReloadScripts();
  if (util::Error limit = StopAtLimit()) return limit;
  if (err) {
    entry_.state.enabled = false;
    SetError(err);
    return error_;
  }
  SetError({});
  return {};
}

void Extension::Dispose() {
  if (disposed_) return;
  Event("control.kuv.extension.dispose");
  UnloadScripts();
  // Stopped at a limit before the disposal (its disable left to a task that came too
  // late) or during it (an onDisable listener): it ends disabled with that error, for
  // the engine to save.
  StopAtLimit();
  disposed_ = true;
  DisposeIsolate();
  if (update_task_) {
    update_task_->Stop();
    update_task_.reset();
  }
  if (session_) session_->End();
}

ToggleInfoExtensionModules Extension::GetModules() const {
  return NewToggleInfoExtensionModules(entry_.modules.value_or(ToggleLibraryExtensionModules{}),
                                       entry_.manifest, host_.modules());
}

ToggleInfoExtensionPermissionsAllModules Extension::GetPermissions() const {
  return NewToggleInfoExtensionPermissionsAllModules(
      entry_.permissions.value_or(ToggleLibraryExtensionPermissionsAllModules{}), entry_.manifest,
      host_.modules());
}

UpdateCheck Extension::BeginUpdateCheck() {
  Event("control.kuv.extension.updates.check");
  entry_.state.last_update_check = UnixNow();
  if (update_task_) update_task_->SetLastCheck(entry_.state.last_update_check);
  return UpdateCheck{.extension_id = entry_.state.id,
                     .update_url = entry_.manifest.update_url,
                     .version = entry_.manifest.version,
                     .path = entry_.state.path,
                     .time_installed = entry_.state.time_installed,
                     .started = entry_.state.last_update_check};
}

util::Result<Page<ExtensionUpdate>> Extension::FinishUpdateCheck(
    const UpdateCheck& check, util::Result<UpdateManifestExtensions> downloaded) {
  // The extension may have been made again from the library while the download ran
  // (a reload of the engine), with the check time saved before it began.
  if (check.started > entry_.state.last_update_check) {
    entry_.state.last_update_check = check.started;
    if (update_task_) update_task_->SetLastCheck(entry_.state.last_update_check);
  }
  if (!downloaded.ok()) {
    util::Error err = util::Wrap(downloaded.error(), "failed to download extension updates");
    AnalyticsError(err);
    return err;
  }
  Page<ExtensionUpdate> page = ToUpdatePage(*downloaded);
  if (!page.list.empty() && util::VersionLessThan(entry_.manifest.version, page.list[0].version)) {
    util::JsonValue::Array list;
    for (const ExtensionUpdate& update : page.list) list.push_back(ToJSON(update));
    Event("control.kuv.extension.updates.found", {{"list", util::JsonValue(std::move(list))},
                                                  {"count", page.total},
                                                  {"latest", page.list[0].version}});
    entry_.state.last_update_version = page.list[0].version;
    const ExtensionUpdate latest = page.list[0];
    FireRuntimeEvents([latest](IRuntimeEvents& runtime) { runtime.InvokeUpdateAvailable(latest); });
  }
  return page;
}

void Extension::Install() {
  Event("control.kuv.extension.install");
  FireRuntimeEvents([](IRuntimeEvents& runtime) { runtime.InvokeInstall(); });
}

util::Error Extension::Reported(util::Error err) const {
  AnalyticsError(err);
  return err;
}

util::Error Extension::ChangeEveryScript(
    const std::function<util::Error(ExtensionScript&)>& change,
    const std::function<std::string(const ExtensionScript&)>& describe) {
  std::vector<util::Error> failures;
  for (const auto& script : scripts_) {
    if (util::Error err = change(*script)) {
      failures.push_back(Reported(util::Wrap(err, describe(*script))));
    }
  }
  return util::JoinErrors(failures);
}

util::Error Extension::ChangeEveryInstance(
    const std::string& module_id, const std::function<util::Error(ExtensionScript&)>& change,
    const std::function<std::string(const ExtensionScript&)>& describe) {
  return ChangeEveryScript(
      [&](ExtensionScript& script) {
        // Nothing to change in a script without the module: the grant table, which the
        // caller changes, is what an instance loaded there later reads.
        return script.HasModule(module_id) ? change(script) : util::Error();
      },
      describe);
}

util::Result<std::shared_ptr<IModuleLoader>> Extension::InstalledModule(
    const std::string& module_id) const {
  const auto found = host_.modules().find(module_id);
  if (found == host_.modules().end() || !found->second) {
    return Reported(util::Errorf("module {} not installed: ", util::Excerpt(module_id)));
  }
  return found->second;
}

util::Error Extension::CheckModuleDeclares(const IModuleLoader& loader,
                                           const std::string& module_id,
                                           const std::string& permission) const {
  if (loader.GetManifest().permissions.contains(permission)) return {};
  return Reported(util::Errorf("module {} does not contain permission {}", module_id,
                               util::Excerpt(permission)));
}

util::Error Extension::ModuleLoad(const std::string& module_id) {
  Event("control.kuv.extension.module_load", {{"module", module_id}});
  const ToggleLibraryExtensionModules loaded =
      entry_.modules.value_or(ToggleLibraryExtensionModules{});
  if (IsLoaded(loaded, entry_.manifest, module_id)) return {};
  const ExtensionManifestModule* module = entry_.manifest.FindModule(module_id);
  if (module == nullptr) {
    return Reported(
        util::Errorf("module {} does not exist in extension manifest", util::Excerpt(module_id)));
  }
  // An optional module the engine has no loader for could load into no script, now or
  // at any later enable: listed, it would fail every one of them.
  if (util::Result<std::shared_ptr<IModuleLoader>> loader = InstalledModule(module_id);
      !loader.ok()) {
    return loader.error();
  }
  util::Error failures = ChangeEveryScript(
      [&](ExtensionScript& script) { return script.ModuleLoad(module_id, module->module_version); },
      [&](const ExtensionScript& script) {
        return fmt::format("failed to load module {} into script {}", module_id, script.origin());
      });
  entry_.modules = ToggleLibraryExtensionModulesAppend(loaded, module_id);
  return failures;
}

util::Error Extension::ModuleUnload(const std::string& module_id) {
  Event("control.kuv.extension.module_unload", {{"module", module_id}});
  const ToggleLibraryExtensionModules loaded =
      entry_.modules.value_or(ToggleLibraryExtensionModules{});
  if (!IsLoaded(loaded, entry_.manifest, module_id)) return {};
  // The scripts were written against every module their manifest requires: without one
  // they fail at each use, the platform's calls for a required runtime go unanswered,
  // and loading it again would not bring back what it had put on them.
  if (const ExtensionManifestModule* module = entry_.manifest.FindModule(module_id);
      module != nullptr && !module->optional) {
    return Reported(
        util::Errorf("cannot unload module {}: the extension manifest requires it", module_id));
  }
  util::Error failures = ChangeEveryScript(
      [&](ExtensionScript& script) { return script.ModuleUnload(module_id); },
      [&](const ExtensionScript& script) {
        return fmt::format("failed to unload module {} from script {}", module_id, script.origin());
      });
  if (entry_.modules)
    entry_.modules = ToggleLibraryExtensionModulesRemove(*entry_.modules, module_id);
  return failures;
}

util::Error Extension::PermissionGrant(const std::string& module_id,
                                       const std::string& permission) {
  Event("control.kuv.extension.permission_grant",
        {{"module", module_id}, {"permission", permission}});
  util::Result<std::shared_ptr<IModuleLoader>> loader = InstalledModule(module_id);
  if (!loader.ok()) return loader.error();
  const ToggleLibraryExtensionPermissionsAllModules grants =
      entry_.permissions.value_or(ToggleLibraryExtensionPermissionsAllModules{});
  if (IsGranted(grants, entry_.manifest, module_id, permission)) return {};
  if (util::Error err = CheckModuleDeclares(**loader, module_id, permission)) return err;
  if (!IsGranted((*loader)->GetPermissions(), (*loader)->GetManifest(), permission)) {
    return Reported(
        util::Errorf("module {} has permission {} disabled globally", module_id, permission));
  }
  util::Error failures = ChangeEveryInstance(
      module_id,
      [&](ExtensionScript& script) { return script.PermissionGrant(module_id, permission); },
      [&](const ExtensionScript& script) {
        return fmt::format("failed to grant permission {} from module {} in script {}", permission,
                           module_id, script.origin());
      });
  Append(entry_.permissions, module_id, permission);
  return failures;
}

util::Error Extension::PermissionRevoke(const std::string& module_id,
                                        const std::string& permission) {
  Event("control.kuv.extension.permission_revoke",
        {{"module", module_id}, {"permission", permission}});
  util::Result<std::shared_ptr<IModuleLoader>> loader = InstalledModule(module_id);
  if (!loader.ok()) return loader.error();
  const ToggleLibraryExtensionPermissionsAllModules grants =
      entry_.permissions.value_or(ToggleLibraryExtensionPermissionsAllModules{});
  if (!IsGranted(grants, entry_.manifest, module_id, permission)) return {};
  if (util::Error err = CheckModuleDeclares(**loader, module_id, permission)) return err;
  util::Error failures = ChangeEveryInstance(
      module_id,
      [&](ExtensionScript& script) { return script.PermissionRevoke(module_id, permission); },
      [&](const ExtensionScript& script) {
        return fmt::format("failed to revoke permission {} from module {} in script {}", permission,
                           module_id, script.origin());
      });
  Remove(entry_.permissions, module_id, permission);
  return failures;
}

util::Error Extension::Uninstall() {
  Event("control.kuv.extension.uninstall");
  // Scripts stopped earlier have no listeners left to tell; the uninstall goes on.
  StopAtLimit();
  FireRuntimeEvents([](IRuntimeEvents& runtime) { runtime.InvokeUninstall(); });
  // Its onUninstall listener stopped at a limit: the uninstall fails with that, and the
  // extension stays, disabled with it, as after a script that failed anywhere else.
  if (util::Error limit = StopAtLimit()) return limit;
  Dispose();
  if (entry_.state.path_external) return {};
  // The folder goes only when it is one of the engine's own: an entry whose path points
  // anywhere else (a damaged or hand-edited library) must never delete that place. The
  // entry itself is still removed, so that such an extension can be uninstalled at all.
  const std::string& path = entry_.state.path;
  const std::string& root = host_.config().directory_extensions;
  if (path.empty() || root.empty() || util::CleanPath(path) == util::CleanPath(root) ||
      !util::IsInsideFolder(root, path)) {
    util::Error err = util::Errorf(
        "kept extension directory {}: it is not inside the extensions directory {}", path, root);
    AnalyticsError(err);
    if (host_.logger()) host_.logger()->Warn(err);
    return {};
  }
  if (util::Error err = util::RemoveAll(path)) {
    // It stays, disposed and with part of its files gone: disabled, with the failure as
    // its error, so that its state says so and an uninstall can be tried again.
    entry_.state.enabled = false;
    SetError(util::Wrapf(err, "failed to remove extension directory {}", path));
    return error_;
  }
  return {};
}

}  // namespace kuv
