#include <optional>

#include "kuv/api/errors.h"
#include "kuv/api/update_check.h"
#include "kuv/engine/engine.h"
#include "kuv/engine/engine_entries.h"
#include "kuv/engine/execution_stopper.h"
#include "kuv/engine/extension.h"
#include "kuv/engine/paging.h"
#include "kuv/engine/update_check_flights.h"
#include "kuv/installer/update_download.h"
#include "kuv/script/script_task_queue.h"
#include "util/worker_pool.h"

namespace kuv {

template <typename Operation>
util::Error Engine::ChangeExtension(const std::string& extension_id, Operation&& operation,
                                    Lock lock) {
  return WithExtension(
      extension_id,
      [&](Extension& extension) -> util::Error {
        util::Error err;
        const bool stopped = extension.StoppedDuring([&] {
          err = operation(extension);
          // A run of the operation's scripts (a module's load, a listener) stopped at a
          // limit: the operation fails with it.
          if (util::Error limit = extension.StopAtLimit()) err = limit;
        });
        // Found stopped on this path: saved before the answer, whatever it is, so that
        // the next start does not run it again.
        if (stopped) {
          SaveStop(extension);
          return err;
        }
        if (err) return err;
        return UpdateExtensionManifest(extension);
      },
      std::move(lock));
}

void Engine::LogStop(const Extension& extension) const {
  if (logger_) logger_->Err(util::Wrapf(extension.GetError(), "extension {}", extension.id()));
}

void Engine::SaveStop(Extension& extension) {
  LogStop(extension);
  ReportSaveFailure(UpdateExtensionManifest(extension));
}

void Engine::ReportSaveFailure(const util::Error& err) const {
  if (!err) return;
  AnalyticsError(err);
  if (logger_) logger_->Err(err);
}

Page<ExtensionState> Engine::ExtensionGetList(int64_t limit, int64_t offset) {
  Lock lock = AcquireLock();
  return PageOf<ExtensionState>(extensions_, limit, offset,
                                [](const auto& extension) { return extension->GetState(); });
}

util::Result<ExtensionState> Engine::ExtensionGetState(const std::string& extension_id) {
  return WithExtension(extension_id,
                       [](const Extension& extension) { return extension.GetState(); });
}

util::Result<std::string> Engine::ExtensionGetError(const std::string& extension_id) {
  return WithExtension(extension_id, [](const Extension& extension) {
    const util::Error err = extension.GetError();
    return err ? err.Message() : std::string("No error");
  });
}

util::Result<ExtensionManifest> Engine::ExtensionGetManifest(const std::string& extension_id) {
  return WithExtension(extension_id,
                       [](const Extension& extension) { return extension.GetManifest(); });
}

util::Result<ToggleInfoExtensionModules> Engine::ExtensionGetModules(
    const std::string& extension_id) {
  return WithExtension(extension_id,
                       [](const Extension& extension) { return extension.GetModules(); });
}

util::Result<ToggleInfoExtensionPermissionsAllModules> Engine::ExtensionGetPermissions(
    const std::string& extension_id) {
  return WithExtension(extension_id,
                       [](const Extension& extension) { return extension.GetPermissions(); });
}

UpdateCheckFlights& Engine::UpdateChecks() {
  std::call_once(update_checks_made_, [this] {
    // The flights may outlive the engine (a check on the pool): they hold it weakly, and
    // a check holds it for as long as it runs, so that an owner letting it go meanwhile
    // still gets the answer.
    update_checks_ = UpdateCheckFlights::New(
        [engine = weak_from_this()](const std::string& extension_id, int64_t limit,
                                    int64_t offset) -> util::Result<Page<ExtensionUpdate>> {
          const std::shared_ptr<Engine> owner = engine.lock();
          if (!owner) return ErrNotFound;
          return owner->CheckUpdates(extension_id, limit, offset);
        },
        work_);
  });
  return *update_checks_;
}

util::Result<Page<ExtensionUpdate>> Engine::ExtensionGetUpdates(const std::string& extension_id,
                                                                int64_t limit, int64_t offset) {
  return UpdateChecks().RequestAndWait(extension_id, limit, offset);
}

void Engine::ExtensionRequestUpdates(const std::string& extension_id, int64_t limit, int64_t offset,
                                     UpdatesDone done) {
  UpdateChecks().Request(extension_id, limit, offset, std::move(done));
}

util::Result<Page<ExtensionUpdate>> Engine::CheckUpdates(const std::string& extension_id,
                                                         int64_t limit, int64_t offset) {
  // The download waits outside the lock, so that a slow or silent update server holds up
  // no one but this extension's callers; the lock is taken before and after it.
  util::Result<UpdateCheck> check = WithExtension(
      extension_id, [](Extension& extension) { return extension.BeginUpdateCheck(); });
  if (!check.ok()) return check.error();

  // Which store to ask is a question to the local agent: outside the lock too.
  const std::string url =
      check->update_url.empty() ? GetStoreExtensionUpdateURL() : check->update_url;
  util::Result<UpdateManifestExtensions> downloaded = DownloadExtensionUpdatesWithContext(
      FetchContext::WithTimeout(options_.update_timeout, closing()), url, extension_id,
      check->version, limit, offset);

  // Removed meanwhile: not found. Reinstalled, changed version or update address: the
  // list answers the caller's question but says nothing about what is installed now, so
  // nothing of it is applied or saved. Disabled or reloaded as it was: applied.
  return WithExtension(
      extension_id, [&](Extension& extension) -> util::Result<Page<ExtensionUpdate>> {
        if (!check->SameInstallation(extension.GetState(), extension.GetManifest())) {
          if (!downloaded.ok()) {
            return util::Wrap(downloaded.error(), "failed to download extension updates");
          }
          return ToUpdatePage(*downloaded);
        }
        util::Result<Page<ExtensionUpdate>> updates =
            extension.FinishUpdateCheck(*check, std::move(downloaded));
        // An onUpdateAvailable listener stopped at a limit.
        if (util::Error limit = extension.StopAtLimit()) {
          SaveStop(extension);
          return limit;
        }
        if (!updates.ok()) return updates.error();
        if (util::Error err = UpdateExtensionManifest(extension)) return err;
        return updates;
      });
}

util::Error Engine::ExtensionDisable(const std::string& extension_id) {
  // A script of this extension that keeps the lock (an endless loop) is stopped once it
  // has held up the disable for a while.
  return ChangeExtension(
      extension_id,
      [&](Extension& extension) {
        ExecutionStopper stopper([this, extension_id] { return WatchedIsolates(&extension_id); },
                                 options_.teardown_grace, options_.stop_scripts_interval);
        extension.Disable();
        return util::Error();
      },
      LockStoppingScripts(&extension_id, options_.teardown_grace));
}

util::Error Engine::ExtensionEnable(const std::string& extension_id) {
  return ChangeExtension(extension_id, [](Extension& extension) { return extension.Enable(); });
}

util::Error Engine::ExtensionReload(const std::string& extension_id) {
  return ChangeExtension(extension_id, [](Extension& extension) { return extension.Reload(); });
}

util::Error Engine::ExtensionModuleLoad(const std::string& extension_id,
                                        const std::string& module_id) {
  return ChangeExtension(extension_id,
                         [&](Extension& extension) { return extension.ModuleLoad(module_id); });
}

util::Error Engine::ExtensionModuleUnload(const std::string& extension_id,
                                          const std::string& module_id) {
  return ChangeExtension(extension_id,
                         [&](Extension& extension) { return extension.ModuleUnload(module_id); });
}

util::Error Engine::ExtensionPermissionGrant(const std::string& extension_id,
                                             const std::string& module_id,
                                             const std::string& permission) {
  return ChangeExtension(extension_id, [&](Extension& extension) {
    return extension.PermissionGrant(module_id, permission);
  });
}

util::Error Engine::ExtensionPermissionRevoke(const std::string& extension_id,
                                              const std::string& module_id,
                                              const std::string& permission) {
  return ChangeExtension(extension_id, [&](Extension& extension) {
    return extension.PermissionRevoke(module_id, permission);
  });
}

void Engine::OnScriptsStopped(std::weak_ptr<Engine> engine, std::shared_ptr<PostedWork> work,
                              std::string extension_id, std::weak_ptr<jsengine::Isolate> isolate) {
  PostedWork& posted = *work;
  posted.Post([engine = std::move(engine), work = std::move(work),
               extension_id = std::move(extension_id), isolate = std::move(isolate)] {
    if (work->closed()) return;
    if (const std::shared_ptr<Engine> owner = engine.lock()) {
      owner->StopExtensionAtLimit(extension_id, isolate);
    }
  });
}

std::function<void(std::weak_ptr<jsengine::Isolate>)> Engine::HeapLimitHandler(
    std::string extension_id) {
  return [engine = weak_from_this(), work = work_,
          id = std::move(extension_id)](std::weak_ptr<jsengine::Isolate> isolate) {
    OnScriptsStopped(engine, work, id, std::move(isolate));
  };
}

void Engine::StopExtensionAtLimit(const std::string& extension_id,
                                  const std::weak_ptr<jsengine::Isolate>& isolate) {
  Lock lock = AcquireLock();
  if (disposed_) return;
  const std::shared_ptr<Extension> extension = FindExtension(extension_id);
  const jsengine::IsolatePtr reached = isolate.lock();
  // An operation that ran first (a failed enable, an uninstall) has dealt with it.
  if (!extension || !reached || extension->isolate() != reached) return;
  if (!extension->StopAtLimit()) return;
  SaveStop(*extension);
}

util::Error Engine::ExtensionUninstall(const std::string& extension_id) {
  return WithExtension(
      extension_id,
      [&](Extension& extension) -> util::Error {
        util::Error err;
        const bool stopped = extension.StoppedDuring([&] {
          ExecutionStopper stopper([this, extension_id] { return WatchedIsolates(&extension_id); },
                                   options_.teardown_grace, options_.stop_scripts_interval);
          err = extension.Uninstall();
        });
        // Saved even when the entry goes next: should its removal fail, the next start
        // finds it disabled.
        if (stopped) {
          SaveStop(extension);
        } else if (err) {
          // Its folder could not be removed: it stays, disabled with that failure, which
          // is saved so that the library says what the state route says.
          ReportSaveFailure(UpdateExtensionManifest(extension));
        }
        if (err) return err;
        if (util::Error removed = RemoveExtensionManifest(extension_id)) return removed;
        extensions_.erase(extension_id);
        return {};
      },
      LockStoppingScripts(&extension_id, options_.teardown_grace));
}

}  // namespace kuv
