/*
 * Keeps the state, reporting and clean-up that an installer shares with its phase threads. Phases
 * write progress, failure or completion under `mu`, and the caller's thread reads them from there.
 * Cancel and the end of each phase both ask TakeCleanUpLocked whether the work files are theirs to
 * remove. The removal itself runs after `mu` is released, because RemoveWorkFiles takes that lock
 * again.
 */
#include "kuv/installer/installer_core.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "util/file.h"
#include "util/path.h"

namespace kuv {

// The session is built from the members, as the parameters have been moved from by then; this
// relies on `environment_` and `id_` being declared before `session_`.
InstallerCore::InstallerCore(ExtensionInstallerEnvironment environment, std::string id)
    : environment_(std::move(environment)),
      id_(std::move(id)),
      session_(environment_.analytics
                   ? environment_.analytics->NewSession(
                         {"control.kuv.extension_installer.session", {{"id", id_}}})
                   : nullptr) {
  state.id = id_;
  state.total = 100;
}

std::string InstallerCore::WorkDirectory() const {
  return util::JoinPath(environment_.directory_temp, id_);
}

std::string InstallerCore::DownloadPath() const {
  return util::JoinPath(environment_.directory_temp, id_ + ".zip");
}

void InstallerCore::Event(const std::string& name, analytics::Properties properties) const {
  if (session_) session_->Event({kInstallerEventPrefix + name, std::move(properties)});
}

void InstallerCore::AnalyticsError(const util::Error& err) const {
  Event("error", {{"error", err.Message()}});
}

void InstallerCore::LogError(const util::Error& err) const {
  if (environment_.logger) environment_.logger->Err(err);
}

void InstallerCore::SetError(const util::Error& err) {
  {
    std::lock_guard lock(mu);
    // A cancelled installer's phases fail because they were stopped: not worth a record.
    if (canceled) return;
  }
  AnalyticsError(err);
  Event("set_error", {{"error", err.Message()}});
  std::lock_guard lock(mu);
  state.failed = true;
  state.error = err.Message();
  state.running = false;
}

void InstallerCore::SetProgress(int64_t now, int64_t total) {
  std::lock_guard lock(mu);
  state.now = now;
  state.total = total;
}

void InstallerCore::EndSession() {
  std::call_once(session_ended_, [this] {
    if (session_) session_->End();
  });
}

// Returns a copy, so a phase can go on using it without holding `mu`.
ExtensionInstallerMetadata InstallerCore::Metadata() const {
  std::lock_guard lock(mu);
  return *metadata;
}

void InstallerCore::CompleteInstall() {
  std::lock_guard lock(mu);
  // A cancel that got in first wins: `completed` stays false and the work files are left to the
  // clean-up.
  if (canceled) return;
  state.completed = true;
  state.now = 100;
  state.total = 100;
  state.running = false;
  start.reset();
}

void InstallerCore::PhaseEnded() {
  {
    std::lock_guard lock(mu);
    --live_phases_;
    if (!TakeCleanUpLocked()) return;
  }
  RemoveWorkFiles();
  EndSession();
}

void InstallerCore::CleanUpAfterCancel() {
  {
    std::lock_guard lock(mu);
    if (!TakeCleanUpLocked()) return;
  }
  RemoveWorkFiles();
  EndSession();
}

// If Cancel comes with one phase alive, its own call gets false at a count of 1, and PhaseEnded
// then lowers the count to 0 and gets true. If the phase ends just before Cancel asks, both see 0,
// and `cleaned_up_` lets only the first through.
bool InstallerCore::TakeCleanUpLocked() {
  if (!canceled || live_phases_ > 0 || cleaned_up_) return false;
  cleaned_up_ = true;
  return true;
}

void InstallerCore::RemoveWorkFiles() {
  std::optional<ExtensionInstallerData> data;
  {
    std::lock_guard lock(mu);
    if (metadata) data = metadata->data;
  }
  const std::string work = WorkDirectory();
  // Without metadata no install path is known, so the work folder goes. With it, the folder stays
  // when it is itself the install path, or when the extension is used in place.
  if (!data || (data->temporary_path != data->install_path && data->install_path != work)) {
    if (util::Error err = util::RemoveAll(work)) {
      const util::Error failure = util::Wrapf(err, "failed to remove temporary directory {}", work);
      AnalyticsError(failure);
      LogError(failure);
    }
  }
  const std::string download = DownloadPath();
  if (std::remove(download.c_str()) != 0 && errno != ENOENT) {
    LogError(util::OSError("remove", download, errno));
  }
}

}  // namespace kuv
