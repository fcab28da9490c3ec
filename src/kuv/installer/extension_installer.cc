#include "kuv/installer/extension_installer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "kuv/installer/installer_core.h"
#include "kuv/installer/phase_threads.h"
#include "util/excerpt.h"
#include "util/file.h"
#include "util/path.h"
#include "util/random_id.h"

namespace kuv {

namespace {

bool IsPackageURL(std::string_view url) {
  return url.size() >= 4 && (url.ends_with(".zip") || url.ends_with(".kuv"));
}

// Where an installed version waits while the new one moves in.
std::string AsidePath(const std::string& install_path, const std::string& installer_id) {
  return install_path + ".old-" + installer_id;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

class ExtensionInstaller final : public IExtensionInstaller {
 public:
  explicit ExtensionInstaller(std::shared_ptr<InstallerCore> core) : core_(std::move(core)) {}

  // Phase threads are never joined: one may be stuck in a read or a network wait that no
  // stop reaches, and the installer is dropped under the engine's lock. Each thread holds
  // the core it works on, so nothing it uses goes away under it.
  ~ExtensionInstaller() override { core_->RequestStop(); }

  ExtensionInstaller(const ExtensionInstaller&) = delete;
  ExtensionInstaller& operator=(const ExtensionInstaller&) = delete;

  // Runs `phase` on a thread of its own; `core_->mu` must be held.
  void Launch(std::function<util::Error(InstallerCore&)> phase) {
    core_->PhaseStartingLocked();
    PhaseThreads::Started();
    try {
      std::thread([core = core_, phase = std::move(phase)]() mutable {
        if (util::Error err = phase(*core); err && !core->stopped()) core->SetError(err);
        core->PhaseEnded();
        // What the phase held goes before the thread counts itself out.
        phase = nullptr;
        core.reset();
        PhaseThreads::Ended();
      }).detach();
    } catch (const std::system_error& err) {
      // No thread, so no phase that will end: the installer fails here.
      PhaseThreads::Ended();
      core_->PhaseNotStartedLocked();
      core_->state.failed = true;
      core_->state.error = util::OSError("start phase", err.code().value()).Message();
      core_->state.running = false;
    }
  }

  // Asks the phases to stop and returns: the phase that ends last removes the work files
  // (at once when none runs), so the caller never waits for a phase.
  void Cancel() override {
    core_->Event("cancel");
    {
      std::lock_guard lock(core_->mu);
      core_->state.running = false;
      if (core_->canceled) return;
      core_->canceled = true;
      core_->RequestStop();
    }
    core_->CleanUpAfterCancel();
  }

  util::Result<ExtensionInstallerMetadata> Finish() override {
    core_->Event("finish");
    util::Result<ExtensionInstallerMetadata> result = FinishLocked();
    if (!result.ok()) {
      core_->AnalyticsError(result.error());
      return result;
    }
    core_->EndSession();
    return result;
  }

  std::optional<ExtensionInstallerMetadata> GetMetadata() const override {
    std::lock_guard lock(core_->mu);
    return core_->metadata;
  }

  ExtensionInstallerState GetState() const override {
    std::lock_guard lock(core_->mu);
    return core_->state;
  }

  util::Error Start() override {
    core_->Event("start");
    util::Error failure;
    {
      std::lock_guard lock(core_->mu);
      if (util::Error err = RefusalLocked()) {
        failure = err;
      } else if (core_->state.completed) {
        failure = util::NewError("already installed");
      } else if (core_->metadata && core_->start) {
        if (core_->state.running) {
          // Two extractions into one work folder must never run at once.
          failure = util::NewError("install is in progress");
        } else {
          core_->state.running = true;
          core_->state.now = 0;
          core_->state.total = 100;
          Launch([work = *core_->start](InstallerCore& core) { return core.RunInstall(work); });
          return {};
        }
      } else {
        failure = util::NewError("metadata is not loaded");
      }
    }
    core_->AnalyticsError(failure);
    return failure;
  }

 private:
  // The refusals Start and Finish share; `core_->mu` must be held.
  util::Error RefusalLocked() const {
    if (core_->canceled) return util::NewError("install canceled");
    if (core_->state.failed) return util::NewError("install failed: " + core_->state.error);
    return {};
  }

  util::Result<ExtensionInstallerMetadata> FinishLocked() {
    std::lock_guard lock(core_->mu);
    if (util::Error err = RefusalLocked()) return err;
    if (!core_->metadata) return util::NewError("metadata is not loaded");
    if (!core_->state.completed) return util::NewError("install is not completed");
    const ExtensionInstallerData& data = core_->metadata->data;
    if (!core_->finished && data.install_path != data.temporary_path) {
      if (util::Error err = MoveIntoPlace(data.temporary_path, data.install_path)) return err;
    }
    core_->finished = true;
    core_->state.running = false;
    return *core_->metadata;
  }

  // Moves the installed version aside, the new one in, and removes the old one only once
  // the new one is in place; a failed move puts the old one back.
  util::Error MoveIntoPlace(const std::string& work, const std::string& install) {
    const std::string aside = AsidePath(install, core_->id());
    // Left by an earlier attempt that was cut short.
    (void)util::RemoveAll(aside);
    const bool had_old = Exists(install);
    if (had_old && std::rename(install.c_str(), aside.c_str()) != 0) {
      return util::Wrap(util::OSError("rename", install, errno), "failed to cleanup install path");
    }
    auto restore = [&] {
      if (had_old && std::rename(aside.c_str(), install.c_str()) != 0) {
        core_->LogError(
            util::Wrapf(util::OSError("rename", aside, errno), "failed to restore {}", install));
      }
    };
    if (util::Error err = util::MakeDirectories(util::DirName(install), 0777)) {
      restore();
      return util::Wrap(err, "failed to move to install path");
    }
    if (std::rename(work.c_str(), install.c_str()) != 0) {
      const util::Error err = util::OSError("rename", work, errno);
      restore();
      return util::Wrap(err, "failed to move to install path");
    }
    if (had_old) {
      if (util::Error err = util::RemoveAll(aside)) {
        core_->LogError(util::Wrap(err, "failed to remove the previous version"));
      }
    }
    return {};
  }

  const std::shared_ptr<InstallerCore> core_;
};

// The common part: the installer with its session, running its metadata phase.
std::shared_ptr<IExtensionInstaller> Begin(const ExtensionInstallerEnvironment& environment,
                                           const std::string& installer_id,
                                           std::function<util::Error(InstallerCore&)> phase) {
  auto core = std::make_shared<InstallerCore>(environment, installer_id);
  auto installer = std::make_shared<ExtensionInstaller>(core);
  std::lock_guard lock(core->mu);
  core->state.running = true;
  installer->Launch(std::move(phase));
  return installer;
}

// A constructor's failure is reported on a session of its own, which then ends.
util::Error Refuse(const ExtensionInstallerEnvironment& environment,
                   const std::string& installer_id, util::Error err) {
  InstallerCore core(environment, installer_id);
  core.AnalyticsError(err);
  core.EndSession();
  return err;
}

}  // namespace

util::Result<std::shared_ptr<IExtensionInstaller>> NewExtensionInstallerPath(
    const ExtensionInstallerEnvironment& environment, const std::string& installer_id,
    const std::string& path, const util::StringList& icons) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    return Refuse(environment, installer_id,
                  util::Wrap(util::OSError("stat", path, errno), "path does not exist"));
  }
  if (S_ISDIR(info.st_mode)) {
    // Kept as an absolute path: the extension lives there from now on.
    std::error_code ignored;
    const std::string directory =
        util::CleanPath(std::filesystem::absolute(path, ignored).string());
    return Begin(environment, installer_id, [directory](InstallerCore& core) {
      return core.LoadMetadataPathDirectory(directory);
    });
  }
  // The phase takes the icons over (a copy of its own, since a captured const reference
  // would stay const): the list from outside is then held once.
  return Begin(environment, installer_id,
               [path, icons = util::StringList(icons)](InstallerCore& core) mutable {
                 return core.LoadMetadataPathFile(path, std::move(icons));
               });
}

util::Result<std::shared_ptr<IExtensionInstaller>> NewExtensionInstallerURL(
    const ExtensionInstallerEnvironment& environment, const std::string& installer_id,
    const std::string& url, const std::string& version, const std::string& extension_id,
    const std::string& extension_path, const util::StringList& icons) {
  if (!extension_id.empty() && !util::IsExtensionID(extension_id)) {
    return Refuse(environment, installer_id,
                  util::Errorf("invalid extension id {}", util::Excerpt(extension_id)));
  }
  if (IsPackageURL(url)) {
    if (!version.empty()) {
      return Refuse(environment, installer_id,
                    util::Errorf("cannot download version {} from a file", util::Excerpt(version)));
    }
    return Begin(environment, installer_id,
                 [url, extension_id, extension_path,
                  icons = util::StringList(icons)](InstallerCore& core) mutable {
                   return core.LoadMetadataURLZip(url, extension_id, extension_path,
                                                  std::move(icons));
                 });
  }
  return Begin(environment, installer_id,
               [url, version, extension_id, extension_path,
                icons = util::StringList(icons)](InstallerCore& core) mutable {
                 return core.LoadMetadataURLManifest(url, version, extension_id, extension_path,
                                                     std::move(icons));
               });
}

}  // namespace kuv
