#include "kuv/engine/engine.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "jsengine/engine.h"
#include "jsengine/isolate.h"
#include "kuv/engine/execution_stopper.h"
#include "kuv/engine/extension.h"
#include "kuv/engine/run_watch.h"
#include "kuv/engine/script_runner.h"
#include "kuv/engine/stranded_isolates.h"
#include "kuv/installer/phase_threads.h"
#include "kuv/script/script_task_queue.h"
#include "sysutil/launch_agent.h"
#include "util/file.h"
#include "util/random_id.h"

namespace kuv {

namespace {

// How long disposal waits for cancelled installer phases to end.
constexpr std::chrono::seconds kInstallerPhaseGrace{2};

// The script engine runs once per process. An engine starts it only when nothing has
// yet (the process may manage it itself), and stops only what it started.
// Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
std::mutex g_script_engine_mu;
bool g_script_engine_started_here = false;

// True when the script engine runs; `started` tells whether this call started it.
bool StartScriptEngine(bool* started) {
  std::lock_guard lock(g_script_engine_mu);
  *started = false;
  if (jsengine::IsInitialized()) return true;
  jsengine::InitializePlatform();
  if (!jsengine::Initialize()) return false;
  g_script_engine_started_here = true;
  *started = true;
  return true;
}

void StopScriptEngine() {
  std::lock_guard lock(g_script_engine_mu);
  if (!g_script_engine_started_here) return;
  jsengine::Dispose();
  jsengine::DisposePlatform();
  g_script_engine_started_here = false;
}

}  // namespace

Engine::Engine(Config config, Services services, EngineOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      logger_(std::move(services.logger)),
      analytics_(std::move(services.analytics)),
      library_(NewLibraryManifest()),
      work_(PostedWork::New(ScriptWorkerPool())),
      stranded_(std::make_unique<StrandedIsolates>(
          logger_, RunWatch::CheckInterval(options_.script_run_limit),
          options_.stranded_warning_after)),
      runner_(std::make_unique<ScriptRunner>(options_.script_run_limit, options_.stopped_run_grace,
                                             options_.end_stopped_run_grace)) {}

Engine::~Engine() {
  // Dispose has run in a well-behaved process; a forgotten one must still not leave
  // isolates and tasks behind. Nothing else can hold the lock once the last owner is gone.
  if (!disposed_) Dispose();
}

util::Result<std::shared_ptr<Engine>> NewEngine(Config config, Services services,
                                                EngineOptions options) {
  auto engine =
      std::make_shared<Engine>(std::move(config), std::move(services), std::move(options));
  const Config& made = engine->config();
  if (util::Error err = util::MakeDirectories(made.directory_extensions, 0777)) {
    util::Error failure =
        util::Wrapf(err, "failed to create extension directory {}", made.directory_extensions);
    engine->AnalyticsError(failure);
    return failure;
  }
  if (util::Error err = util::MakeDirectories(made.directory_temp, 0777)) {
    util::Error failure =
        util::Wrapf(err, "failed to create temporary directory {}", made.directory_temp);
    engine->AnalyticsError(failure);
    return failure;
  }
  if (engine->analytics()) {
    engine->analytics()->Event(
        analytics::Event{.id = "control.kuv.engine.create", .properties = {}});
  }
  return engine;
}

void Engine::Event(const std::string& id, analytics::Properties properties) const {
  if (analytics_)
    analytics_->Event(analytics::Event{.id = id, .properties = std::move(properties)});
}

void Engine::AnalyticsError(const util::Error& err) const {
  Event("control.kuv.engine.error", {{"error", err.Message()}});
}

std::shared_ptr<RPCService> Engine::rpc() const {
  std::lock_guard lock(rpc_mu_);
  return rpc_;
}

const ModuleLoaders& Engine::Registry() const {
  static const ModuleLoaders kNoModules;
  return options_.module_loaders != nullptr ? *options_.module_loaders : kNoModules;
}

util::Error Engine::Initialize(const http::RouteGroup& routes) {
  Lock lock = AcquireLock();
  if (disposed_) {
    util::Error err = util::NewError("initialized while disposed");
    AnalyticsError(err);
    return err;
  }
  if (rpc() != nullptr) {
    util::Error err = util::NewError("initialized twice");
    AnalyticsError(err);
    return err;
  }
  if (options_.manage_script_engine) {
    if (!StartScriptEngine(&script_engine_started_)) {
      util::Error err = util::NewError("failed to initialize v8 engine");
      AnalyticsError(err);
      return err;
    }
  }
  util::Result<std::shared_ptr<RPCService>> service =
      NewRPCService(routes, logger_, analytics_, options_.rpc);
  if (!service.ok()) {
    util::Error err = util::Wrap(service.error(), "failed to create event service");
    AnalyticsError(err);
    return err;
  }
  {
    std::lock_guard rpc_lock(rpc_mu_);
    rpc_ = *service;
  }
  Event("control.kuv.engine.initialize");
  return {};
}

void Engine::Dispose() {
  Event("control.kuv.engine.dispose");
  // The engine's tasks that start from now on (an update check, a disable after a stop)
  // leave it alone, and those that end from now on tell no one that does not wait for
  // them; closed first, so that a download the stop below cuts short is among them.
  work_->Close();
  // Downloads made under the lock end now, and a script that keeps the lock in an
  // endless loop is stopped, so that shutdown never waits for either.
  closing_.request_stop();
  if (dispose_started_.exchange(true)) {
    // Another caller is tearing down: this one returns with it, once everything is
    // released, without stopping its scripts' last listeners any sooner.
    dispose_ended_.wait(false);
    return;
  }
  // Every script is stopped from `stop_at` on, and one that ignores the stop is left
  // behind a grace later (ScriptRunner::EndFrom): also one that a holder of the lock
  // waits for now, so that the wait for the lock below ends as soon.
  const auto stop_at = std::chrono::steady_clock::now() + options_.end_teardown_grace;
  runner_->EndFrom(stop_at);
  Lock lock = LockStoppingScripts(nullptr, options_.stop_scripts_interval);
  {
    ExecutionStopper stopper([this] { return WatchedIsolates(nullptr); },
                             std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          stop_at - std::chrono::steady_clock::now()),
                                      std::chrono::milliseconds(0)),
                             options_.stop_scripts_interval);
    for (auto& [id, extension] : extensions_) {
      // Stopped at a limit before the disposal (the disable task finds the engine's
      // work closed) or during it (an onDisable listener): saved, so that the next
      // start does not run it again.
      if (extension->StoppedDuring([&] { extension->Dispose(); })) SaveStop(*extension);
    }
    for (auto& [id, loader] : modules_) {
      if (loader) loader->Dispose();
    }
    for (auto& [id, installer] : module_installers_) {
      if (installer) installer->Cancel();
    }
    for (auto& [id, installer] : extension_installers_) {
      if (installer) installer->Cancel();
    }
    extensions_.clear();
    modules_.clear();
    module_installers_.clear();
    extension_installers_.clear();
  }
  run_watch_.reset();
  // An isolate whose thread never came back is left to the process's end, and so is the
  // script engine: stopping it would wait for that thread, or pull the engine from
  // under it.
  if (script_engine_started_) {
    if (stranded_->empty()) {
      StopScriptEngine();
    } else if (logger_) {
      logger_->Warning("left the script engine running: a script thread has not returned");
    }
  }
  // The closed service stays with the engine: a task that still holds it may be one of
  // its own threads, which must never be the one that destroys it.
  if (std::shared_ptr<RPCService> service = rpc()) service->Close();
  disposed_ = true;
  lock.unlock();
  // The update checks under way had their downloads and their questions to the local
  // agent cancelled above, and the tasks waiting for the lock find the engine disposed:
  // they end at once. None of them still runs when Dispose returns; should one outlast
  // the wait, it tells no one (see above).
  work_->WaitEnded(options_.update_timeout);
  // The cancelled installers' phases end on their own (their downloads stopped, their
  // files removed); they get a moment, outside the lock, so that none still runs while
  // the process exits. One stuck where no stop reaches it is left behind.
  PhaseThreads::WaitAllEnded(kInstallerPhaseGrace);
  dispose_ended_.store(true);
  dispose_ended_.notify_all();
}

Engine::Lock Engine::LockStoppingScripts(const std::string* extension_id,
                                         std::chrono::milliseconds patience) {
  Lock lock(mu_, std::defer_lock);
  if (lock.try_lock_for(patience)) return lock;
  std::optional<std::string> id;
  if (extension_id != nullptr) id = *extension_id;
  ExecutionStopper stopper([this, id] { return WatchedIsolates(id ? &*id : nullptr); },
                           std::chrono::milliseconds(0), options_.stop_scripts_interval);
  lock.lock();
  return lock;
}

void Engine::WatchIsolate(const std::string& extension_id, const jsengine::IsolatePtr& isolate) {
  {
    std::lock_guard lock(watch_mu_);
    watched_.emplace_back(extension_id, isolate);
  }
  if (run_watch_ || disposed_) return;
  run_watch_ = std::make_unique<RunWatch>(
      [this] { return WatchedEntries(); }, options_.script_run_limit,
      [engine = weak_from_this(), work = work_](const std::string& id,
                                                std::weak_ptr<jsengine::Isolate> stopped) {
        OnScriptsStopped(engine, work, id, std::move(stopped));
      });
}

void Engine::UnwatchIsolate(const jsengine::IsolatePtr& isolate) {
  std::lock_guard lock(watch_mu_);
  std::erase_if(watched_, [&](const auto& entry) {
    const jsengine::IsolatePtr held = entry.second.lock();
    return held == nullptr || held == isolate;
  });
}

void Engine::DisposeIsolate(const std::string& extension_id, const jsengine::IsolatePtr& isolate) {
  stranded_->Dispose(extension_id, isolate);
}

bool Engine::IsolateStranded(const std::string& extension_id) const {
  return stranded_->Holds(extension_id);
}

bool Engine::RunScripts(const jsengine::IsolatePtr& isolate, std::function<void()> work) {
  return runner_->Run(isolate, std::move(work));
}

std::vector<std::pair<std::string, jsengine::IsolatePtr>> Engine::WatchedEntries() const {
  std::vector<std::pair<std::string, jsengine::IsolatePtr>> entries;
  std::lock_guard lock(watch_mu_);
  for (const auto& [id, weak] : watched_) {
    if (jsengine::IsolatePtr isolate = weak.lock()) entries.emplace_back(id, std::move(isolate));
  }
  return entries;
}

std::vector<jsengine::IsolatePtr> Engine::WatchedIsolates(const std::string* extension_id) const {
  std::vector<jsengine::IsolatePtr> isolates;
  std::lock_guard lock(watch_mu_);
  for (const auto& [id, weak] : watched_) {
    if (extension_id != nullptr && id != *extension_id) continue;
    if (jsengine::IsolatePtr isolate = weak.lock()) isolates.push_back(std::move(isolate));
  }
  return isolates;
}

std::shared_ptr<Extension> Engine::FindExtension(std::string_view extension_id) const {
  const auto found = extensions_.find(extension_id);
  return found == extensions_.end() ? nullptr : found->second;
}

std::shared_ptr<IModuleLoader> Engine::FindModule(std::string_view module_id) const {
  const auto found = modules_.find(module_id);
  return found == modules_.end() ? nullptr : found->second;
}

std::shared_ptr<Extension> Engine::NewExtension(LibraryManifestExtension entry) {
  auto extension = std::make_shared<Extension>(*this, std::move(entry));
  extension->Create();
  return extension;
}

util::Error Engine::UpdateExtensionManifest(const Extension& extension) {
  LibraryManifestExtension entry;
  entry.state = extension.GetState();
  entry.manifest = extension.GetManifest();
  entry.modules = ToLibrary(extension.GetModules());
  entry.permissions = ToLibrary(extension.GetPermissions());
  library_.SetExtension(std::move(entry));
  if (util::Error err = WriteLibraryManifest(library_, config_.directory_data)) {
    return util::Wrap(err, "failed to save new library manifest");
  }
  return {};
}

util::Error Engine::RemoveExtensionManifest(std::string_view extension_id) {
  library_.RemoveExtension(extension_id);
  if (util::Error err = WriteLibraryManifest(library_, config_.directory_data)) {
    return util::Wrap(err, "failed to save new library manifest");
  }
  return {};
}

util::Error Engine::UpdateModuleManifest(const IModuleLoader& loader) {
  LibraryManifestModule entry;
  entry.state = loader.GetState();
  entry.permissions = ToLibrary(loader.GetPermissions());
  library_.SetModule(std::move(entry));
  if (util::Error err = WriteLibraryManifest(library_, config_.directory_data)) {
    return util::Wrap(err, "failed to save new library manifest");
  }
  return {};
}

util::Error Engine::RemoveModuleManifest(std::string_view module_id) {
  library_.RemoveModule(module_id);
  if (util::Error err = WriteLibraryManifest(library_, config_.directory_data)) {
    return util::Wrap(err, "failed to save new library manifest");
  }
  return {};
}

std::string Engine::GetStoreExtensionUpdateURL() const {
  // The question ends with the engine's disposal, which waits for the update check that
  // asks it.
  const util::Result<bool> staging = sysutil::GetLaunchChannelStaging(config_.system, closing());
  const bool use_staging = staging.ok() ? *staging : config_.development;
  const std::string& base =
      use_staging ? config_.system.store.staging_url : config_.system.store.production_url;
  return base + "/v1/extensions/EXTENSION_ID/updates?limit=UPDATE_LIMIT&offset=UPDATE_OFFSET";
}

util::Result<std::string> Engine::RandomID(size_t length) { return util::RandomID(length); }

}  // namespace kuv
