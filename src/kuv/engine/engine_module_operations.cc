/*
 * Answers the engine's requests about modules and their installers. Work on one module or
 * installer goes through WithModule or WithModuleInstaller, which hand the matching object to a
 * short callback and pass its result back. The two list calls walk the engine's tables under a
 * lock they take themselves. Changes to a module go to its loader first and to the library
 * manifest after, so a step that fails ends the operation before the later ones. The installer
 * create calls end in an error on every path.
 */
#include <vector>

#include "kuv/api/errors.h"
#include "kuv/engine/engine.h"
#include "kuv/engine/engine_entries.h"
#include "kuv/engine/extension.h"
#include "kuv/engine/paging.h"
#include "util/excerpt.h"

namespace kuv {

Page<ModuleState> Engine::ModuleGetList(int64_t limit, int64_t offset) {
  Lock lock = AcquireLock();
  // The projection turns each loader on the page into its state while the lock is still held, so
  // the page holds states and no loaders.
  return PageOf<ModuleState>(modules_, limit, offset,
                             [](const auto& loader) { return loader->GetState(); });
}

util::Result<ModuleState> Engine::ModuleGetState(const std::string& module_id) {
  return WithModule(module_id, [](const IModuleLoader& loader) { return loader.GetState(); });
}

util::Result<ModuleManifest> Engine::ModuleGetManifest(const std::string& module_id) {
  return WithModule(module_id, [](const IModuleLoader& loader) { return loader.GetManifest(); });
}

util::Result<ToggleInfoModulePermissions> Engine::ModuleGetPermissions(
    const std::string& module_id) {
  return WithModule(module_id, [](const IModuleLoader& loader) { return loader.GetPermissions(); });
}

util::Result<Page<ModuleUpdate>> Engine::ModuleGetUpdates(const std::string& module_id,
                                                          int64_t limit, int64_t offset) {
  return WithModule(module_id,
                    [&](IModuleLoader& loader) { return loader.GetUpdates(limit, offset); });
}

util::Error Engine::ModuleGrant(const std::string& module_id, const std::string& permission) {
  return WithModule(module_id, [&](IModuleLoader& loader) -> util::Error {
    // A grant the loader refuses returns here, before the manifest is written, so the library does
    // not record a permission the module did not get.
    if (util::Error err = loader.Grant(permission)) return err;
    return UpdateModuleManifest(loader);
  });
}

util::Error Engine::ModuleRevoke(const std::string& module_id, const std::string& permission) {
  // Takes the permission from the extensions that hold it before the module itself loses it. One
  // extension's failure does not end the loop, but any failure keeps the module's own grant in
  // place, and extensions already handled are not restored.
  return WithModule(module_id, [&](IModuleLoader& loader) -> util::Error {
    std::vector<util::Error> failures;
    for (const auto& [id, extension] : extensions_) {
      if (!IsGranted(extension->GetPermissions(), module_id, permission)) continue;
      util::Error revoked;
      const bool stopped = extension->StoppedDuring([&] {
        // The result lands in a variable outside the callback because StoppedDuring itself only
        // reports whether the script was stopped. A limit error replaces whatever PermissionRevoke
        // returned, so the caller sees the stop.
        revoked = extension->PermissionRevoke(module_id, permission);
        // An onPermissionRevoke listener stopped at a limit.
        if (util::Error limit = extension->StopAtLimit()) revoked = limit;
      });
      failures.push_back(revoked);
      if (stopped) {
        // A stopped extension is saved through SaveStop instead of the ordinary manifest update,
        // and only the latter adds its own result to the failures.
        SaveStop(*extension);
      } else {
        failures.push_back(UpdateExtensionManifest(*extension));
      }
    }
    if (util::Error joined = util::JoinErrors(failures)) {
      return util::Wrap(joined, "failed to revoke module permissions");
    }
    if (util::Error err = loader.Revoke(permission)) return err;
    return UpdateModuleManifest(loader);
  });
}

util::Error Engine::ModuleUninstall(const std::string& module_id) {
  // The table entry goes last, so a failure in either earlier step leaves the module reachable for
  // another try. The loader must not be used after the erase. A later Reload makes a loader with
  // default permissions again for an id that the registry still lists.
  return WithModule(module_id, [&](IModuleLoader& loader) -> util::Error {
    if (util::Error err = loader.Uninstall()) return err;
    if (util::Error err = RemoveModuleManifest(module_id)) return err;
    modules_.erase(module_id);
    return {};
  });
}

Page<ModuleInstallerState> Engine::ModuleInstallerGetList(int64_t limit, int64_t offset,
                                                          const std::string& module_id) {
  Lock lock = AcquireLock();
  Page<ModuleInstallerState> page;
  // The total counts the whole table, whatever the filter. With four installers, offset 1, limit 2
  // and no module id, the first is skipped, the next two are listed, and the total is 4.
  page.total = static_cast<int64_t>(module_installers_.size());
  for (const auto& [id, installer] : module_installers_) {
    if (offset > 0) {
      --offset;
      continue;
    }
    if (!module_id.empty()) {
      const std::optional<ModuleInstallerMetadata> metadata = installer->GetMetadata();
      // An installer without metadata matches no module id, and testing that first keeps the empty
      // optional from being read. With an empty module id it is listed like the others.
      if (!metadata || metadata->data.module_id != module_id) continue;
    }
    page.list.push_back(installer->GetState());
    if (static_cast<int64_t>(page.list.size()) >= limit) break;
  }
  return page;
}

namespace {

// A fresh installer id that no extension installer holds.
util::Result<std::string> NewInstallerID(const Engine::ExtensionInstallerTable& installers) {
  util::Result<std::string> id = Engine::RandomID(16);
  if (!id.ok()) return util::Wrap(id.error(), "failed to generate id");
  // A collision is returned as an error and not retried. Callers hold the engine's lock while the
  // table is read.
  if (installers.contains(*id)) return util::Errorf("id {} collision", *id);
  return id;
}

}  // namespace

// Modules come with the product only: no module can be installed from elsewhere.
util::Result<ModuleInstallerState> Engine::ModuleInstallerCreatePath(const std::string& path) {
  // Nothing is added to the installer table: the outcome is either the id's error or
  // ErrNotImplemented.
  Lock lock = AcquireLock();
  util::Result<std::string> id = NewInstallerID(extension_installers_);
  if (!id.ok()) return id.error();
  return util::Wrapf(ErrNotImplemented, "failed to create module installer via path {}",
                     util::Excerpt(path));
}

util::Result<ModuleInstallerState> Engine::ModuleInstallerCreateURL(const std::string& url,
                                                                    const std::string&) {
  Lock lock = AcquireLock();
  util::Result<std::string> id = NewInstallerID(extension_installers_);
  if (!id.ok()) return id.error();
  return util::Wrapf(ErrNotImplemented, "failed to create module installer via url {}",
                     util::Excerpt(url));
}

util::Result<ModuleInstallerState> Engine::ModuleInstallerCreateID(const std::string& module_id,
                                                                   const std::string&) {
  Lock lock = AcquireLock();
  util::Result<std::string> id = NewInstallerID(extension_installers_);
  if (!id.ok()) return id.error();
  return util::Wrapf(ErrNotImplemented, "failed to create module updater via id {}",
                     util::Excerpt(module_id));
}

util::Result<ModuleInstallerState> Engine::ModuleInstallerGetState(
    const std::string& installer_id) {
  return WithModuleInstaller(
      installer_id, [](const IModuleInstaller& installer) { return installer.GetState(); });
}

util::Result<ModuleInstallerMetadata> Engine::ModuleInstallerGetMetadata(
    const std::string& installer_id) {
  // The callback names its return type because it returns either an error or the metadata, which
  // deduction could not unite.
  return WithModuleInstaller(
      installer_id, [](const IModuleInstaller& installer) -> util::Result<ModuleInstallerMetadata> {
        std::optional<ModuleInstallerMetadata> metadata = installer.GetMetadata();
        if (!metadata) return ErrNotFound;
        return *metadata;
      });
}

util::Error Engine::ModuleInstallerStart(const std::string& installer_id) {
  return WithModuleInstaller(installer_id,
                             [](IModuleInstaller& installer) { return installer.Start(); });
}

util::Result<ModuleInstallerMetadata> Engine::ModuleInstallerFinish(
    const std::string& installer_id, const std::optional<util::StringList>&) {
  // The optional string list is accepted but ignored, so it has no effect on what gets finished.
  return WithModuleInstaller(installer_id,
                             [](IModuleInstaller& installer) { return installer.Finish(); });
}

util::Error Engine::ModuleInstallerCancel(const std::string& installer_id) {
  return WithModuleInstaller(installer_id, [](IModuleInstaller& installer) -> util::Error {
    // Cancel yields no result to pass on, so success here means only that it was called.
    installer.Cancel();
    return {};
  });
}

}  // namespace kuv
