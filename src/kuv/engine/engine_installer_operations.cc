// The engine's operations on extension installers: creating them from a folder, a
// package file, a URL or an extension id, watching them, and turning a finished
// installation into an installed extension saved in the library.
#include <chrono>
#include <utility>

#include "kuv/api/errors.h"
#include "kuv/engine/engine.h"
#include "kuv/engine/engine_entries.h"
#include "kuv/engine/execution_stopper.h"
#include "kuv/engine/extension.h"
#include "kuv/engine/paging.h"
#include "kuv/installer/extension_installer.h"
#include "util/excerpt.h"

namespace kuv {

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ExtensionInstallerEnvironment Engine::InstallerEnvironment() const {
  ExtensionInstallerEnvironment environment;
  environment.directory_temp = config_.directory_temp;
  environment.directory_extensions = config_.directory_extensions;
  environment.logger = logger_;
  environment.analytics = analytics_;
  // The phases build their views from copies, without the engine's lock.
  environment.modules = SnapshotModuleLoaders(modules_);
  environment.options = options_.installer;
  return environment;
}

util::Result<ExtensionInstallerState> Engine::AddExtensionInstaller(
    const std::function<util::Result<std::shared_ptr<IExtensionInstaller>>(const std::string&)>&
        make) {
  util::Result<std::string> id = RandomID(16);
  if (!id.ok()) return util::Wrap(id.error(), "failed to generate id");
  if (extension_installers_.contains(*id)) return util::Errorf("id {} collision", *id);
  util::Result<std::shared_ptr<IExtensionInstaller>> installer = make(*id);
  if (!installer.ok()) return installer.error();
  extension_installers_[*id] = *installer;
  return (*installer)->GetState();
}

util::Result<ExtensionInstallerState> Engine::ExtensionInstallerCreateID(
    const std::string& extension_id, const std::string& version, const util::StringList& icons) {
  // Which store to use is asked of the local agent, a request that must not wait under
  // the lock.
  std::string url = GetStoreExtensionUpdateURL();
  Lock lock = AcquireLock();
  if (disposed_) {
    return util::Wrapf(util::NewError("engine is disposed"),
                       "failed to create extension updater via id {}", util::Excerpt(extension_id));
  }
  std::string path;
  if (const std::shared_ptr<Extension> installed = FindExtension(extension_id)) {
    const ExtensionManifest manifest = installed->GetManifest();
    if (!manifest.update_url.empty()) url = manifest.update_url;
    const ExtensionState state = installed->GetState();
    // A folder the user installed in place is never overwritten: its update goes to the
    // extensions folder under its id.
    if (!state.path_external) path = state.path;
  }
  return AddExtensionInstaller(
      [&](const std::string& id) -> util::Result<std::shared_ptr<IExtensionInstaller>> {
        util::Result<std::shared_ptr<IExtensionInstaller>> installer = NewExtensionInstallerURL(
            InstallerEnvironment(), id, url, version, extension_id, path, icons);
        if (!installer.ok()) {
          return util::Wrapf(installer.error(), "failed to create extension updater via id {}",
                             util::Excerpt(extension_id));
        }
        return installer;
      });
}

util::Result<ExtensionInstallerState> Engine::ExtensionInstallerCreatePath(
    const std::string& path, const util::StringList& icons) {
  Lock lock = AcquireLock();
  if (disposed_) {
    return util::Wrapf(util::NewError("engine is disposed"),
                       "failed to create path extension installer via path {}",
                       util::Excerpt(path));
  }
  return AddExtensionInstaller(
      [&](const std::string& id) -> util::Result<std::shared_ptr<IExtensionInstaller>> {
        util::Result<std::shared_ptr<IExtensionInstaller>> installer =
            NewExtensionInstallerPath(InstallerEnvironment(), id, path, icons);
        if (!installer.ok()) {
          return util::Wrapf(installer.error(),
                             "failed to create path extension installer via path {}",
                             util::Excerpt(path));
        }
        return installer;
      });
}

util::Result<ExtensionInstallerState> Engine::ExtensionInstallerCreateURL(
    const std::string& url, const std::string& version, const util::StringList& icons) {
  Lock lock = AcquireLock();
  if (disposed_) {
    return util::Wrapf(util::NewError("engine is disposed"),
                       "failed to create extension installer via url {}", util::Excerpt(url));
  }
  return AddExtensionInstaller(
      [&](const std::string& id) -> util::Result<std::shared_ptr<IExtensionInstaller>> {
        util::Result<std::shared_ptr<IExtensionInstaller>> installer =
            NewExtensionInstallerURL(InstallerEnvironment(), id, url, version, "", "", icons);
        if (!installer.ok()) {
          return util::Wrapf(installer.error(), "failed to create extension installer via url {}",
                             util::Excerpt(url));
        }
        return installer;
      });
}

Page<ExtensionInstallerState> Engine::ExtensionInstallerGetList(int64_t limit, int64_t offset,
                                                                const std::string& extension_id) {
  Lock lock = AcquireLock();
  Page<ExtensionInstallerState> page;
  page.total = static_cast<int64_t>(extension_installers_.size());
  for (const auto& [id, installer] : extension_installers_) {
    // The offset counts installers of every extension.
    if (offset > 0) {
      --offset;
      continue;
    }
    if (!extension_id.empty()) {
      const std::optional<ExtensionInstallerMetadata> metadata = installer->GetMetadata();
      if (!metadata || metadata->data.extension_id != extension_id) continue;
    }
    page.list.push_back(installer->GetState());
    if (static_cast<int64_t>(page.list.size()) >= limit) break;
  }
  return page;
}

util::Result<ExtensionInstallerState> Engine::ExtensionInstallerGetState(
    const std::string& installer_id) {
  return WithExtensionInstaller(
      installer_id, [](const IExtensionInstaller& installer) { return installer.GetState(); });
}

util::Result<ExtensionInstallerMetadata> Engine::ExtensionInstallerGetMetadata(
    const std::string& installer_id) {
  return WithExtensionInstaller(
      installer_id,
      [](const IExtensionInstaller& installer) -> util::Result<ExtensionInstallerMetadata> {
        std::optional<ExtensionInstallerMetadata> metadata = installer.GetMetadata();
        if (!metadata) return ErrNotFound;
        return std::move(*metadata);
      });
}

util::Error Engine::ExtensionInstallerStart(const std::string& installer_id) {
  return WithExtensionInstaller(installer_id, [this](IExtensionInstaller& installer) {
    const std::optional<ExtensionInstallerMetadata> metadata = installer.GetMetadata();
    if (!metadata) return util::NewError("metadata is not loaded");
    // A signed extension is replaced only by a package of the same signer, an unsigned
    // one only by an unsigned package.
    if (const std::shared_ptr<Extension> installed = FindExtension(metadata->data.extension_id)) {
      if (installed->GetState().public_key != metadata->data.public_key) {
        return util::NewError("public key mismatch");
      }
    }
    return installer.Start();
  });
}

util::Result<ExtensionInstallerMetadata> Engine::ExtensionInstallerFinish(
    const std::string& installer_id, const std::optional<util::StringList>& modules,
    const std::optional<util::JsonObjectText>& permissions) {
  // Putting a long grant table in order takes a while: done before the engine lock.
  std::vector<uint32_t> grant_order;
  if (permissions) {
    util::Result<std::vector<uint32_t>> order = permissions->MembersInKeyOrder();
    if (!order.ok()) return order.error();
    grant_order = std::move(*order);
  }
  return WithExtensionInstaller(installer_id, [&](IExtensionInstaller& installer) {
    return FinishExtensionInstaller(installer_id, installer, modules, permissions, grant_order);
  });
}

util::Result<ExtensionInstallerMetadata> Engine::FinishExtensionInstaller(
    const std::string& installer_id, IExtensionInstaller& installer,
    const std::optional<util::StringList>& modules,
    const std::optional<util::JsonObjectText>& permissions,
    const std::vector<uint32_t>& grant_order) {
  const ExtensionInstallerState state = installer.GetState();
  const std::optional<ExtensionInstallerMetadata> metadata = installer.GetMetadata();
  if (!metadata) return util::NewError("installer has no metadata");
  if (!state.completed) return util::NewError("installation is in progress");

  if (modules) {
    for (const std::string_view module_id : *modules) {
      if (!metadata->manifest.modules.contains(module_id)) {
        return util::Errorf("module {} is missing from the manifest", util::Excerpt(module_id));
      }
      if (!FindModule(module_id)) {
        return util::Errorf("module {} is not installed", util::Excerpt(module_id));
      }
    }
  }
  // The table is built as its members are checked, so that it only ever holds known ids.
  std::optional<ToggleLibraryExtensionPermissionsAllModules> grants;
  if (permissions) {
    grants.emplace();
    const util::Error refused = ForEachGrant(
        *permissions, grant_order,
        [this, &grants](std::string module_id, const util::StringList& granted) {
          const std::shared_ptr<IModuleLoader> loader = FindModule(module_id);
          if (!loader) return util::Errorf("module {} is not installed", util::Excerpt(module_id));
          const ToggleInfoModulePermissions declared = loader->GetPermissions();
          for (const std::string_view permission : granted) {
            if (!Contains(declared, permission)) {
              return util::Errorf("permission {} does not exist in module {}",
                                  util::Excerpt(permission), module_id);
            }
          }
          (*grants)[std::move(module_id)] =
              ToggleLibraryExtensionPermissions(granted.begin(), granted.end());
          return util::Error();
        });
    if (refused) return refused;
  }

  const ExtensionInstallerData& data = metadata->data;
  if (const std::shared_ptr<Extension> installed = FindExtension(data.extension_id)) {
    // The old version stops before its folder is replaced; should the new one fail to
    // move in, the old one is made again from its library entry and runs on.
    {
      ExecutionStopper stopper([this, id = data.extension_id] { return WatchedIsolates(&id); },
                               options_.teardown_grace, options_.stop_scripts_interval);
      // Stopped at a limit on its way out: saved, so that it runs no more, not even made
      // again below.
      if (installed->StoppedDuring([&] { installed->Dispose(); })) SaveStop(*installed);
    }
    std::optional<LibraryManifestExtension> saved;
    for (const LibraryManifestExtension& entry : library_.extensions) {
      if (entry.state.id == data.extension_id) saved = entry;
    }
    extensions_.erase(data.extension_id);
    util::Result<ExtensionInstallerMetadata> finished = installer.Finish();
    if (!finished.ok()) {
      if (saved) {
        const std::shared_ptr<Extension> remade = NewExtension(std::move(*saved));
        extensions_[data.extension_id] = remade;
        // Its scripts stopped at a limit as they started again: saved, as every stop is.
        if (remade->StoppedAtLimit()) SaveStop(*remade);
      }
      return finished.error();
    }
  } else if (util::Result<ExtensionInstallerMetadata> finished = installer.Finish();
             !finished.ok()) {
    return finished.error();
  }
  extension_installers_.erase(installer_id);

  LibraryManifestExtension entry;
  entry.state.id = data.extension_id;
  entry.state.path = data.install_path;
  entry.state.public_key = data.public_key;
  entry.state.enabled = true;
  entry.state.path_external = data.install_path == data.temporary_path;
  entry.state.time_installed = NowSeconds();
  entry.state.installed_size = data.install_size;
  entry.manifest = metadata->manifest;
  if (modules) entry.modules = ToggleLibraryExtensionModules(modules->begin(), modules->end());
  entry.permissions = std::move(grants);
  const std::shared_ptr<Extension> extension = NewExtension(std::move(entry));
  if (util::Error err = extension->GetError(); err && logger_ && !extension->StoppedAtLimit()) {
    logger_->Err(util::Wrapf(err, "extension {}", data.extension_id));
  }
  extension->Install();
  // An onInstall listener stopped at a limit ends the extension as its top-level code
  // would have.
  extension->StopAtLimit();
  extensions_[data.extension_id] = extension;
  if (extension->StoppedAtLimit()) {
    // Installed, but its scripts were stopped: saved first, then the user who waits for
    // the finish hears why.
    SaveStop(*extension);
    return extension->GetError();
  }
  if (util::Error err = UpdateExtensionManifest(*extension)) return err;
  return *metadata;
}

util::Error Engine::ExtensionInstallerCancel(const std::string& installer_id) {
  return WithExtensionInstaller(installer_id, [&](IExtensionInstaller& installer) {
    installer.Cancel();
    extension_installers_.erase(installer_id);
    return util::Error();
  });
}

}  // namespace kuv
