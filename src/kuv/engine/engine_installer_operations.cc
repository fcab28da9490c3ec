// The engine's operations on extension installers. Installing extensions is not built
// yet: creating an installer fails with "not implemented", and every installer id names
// nothing.
#include "kuv/engine/engine.h"
#include "kuv/records/errors.h"

namespace kuv {

util::Result<ExtensionInstallerState> Engine::ExtensionInstallerCreateID(
    const std::string& extension_id, const std::string&, const std::vector<std::string>&) {
  Lock lock = AcquireLock();
  return util::Wrapf(ErrNotImplemented, "failed to create extension updater via id {}",
                     extension_id);
}

util::Result<ExtensionInstallerState> Engine::ExtensionInstallerCreatePath(
    const std::string& path, const std::vector<std::string>&) {
  Lock lock = AcquireLock();
  return util::Wrapf(ErrNotImplemented, "failed to create extension installer via path {}", path);
}

util::Result<ExtensionInstallerState> Engine::ExtensionInstallerCreateURL(
    const std::string& url, const std::string&, const std::vector<std::string>&) {
  Lock lock = AcquireLock();
  return util::Wrapf(ErrNotImplemented, "failed to create extension installer via url {}", url);
}

Page<ExtensionInstallerState> Engine::ExtensionInstallerGetList(int64_t, int64_t,
                                                                const std::string&) {
  Lock lock = AcquireLock();
  Page<ExtensionInstallerState> page;
  page.total = static_cast<int64_t>(extension_installers_.size());
  return page;
}

util::Result<ExtensionInstallerState> Engine::ExtensionInstallerGetState(const std::string&) {
  Lock lock = AcquireLock();
  return ErrNotFound;
}

util::Result<ExtensionInstallerMetadata> Engine::ExtensionInstallerGetMetadata(const std::string&) {
  Lock lock = AcquireLock();
  return ErrNotFound;
}

util::Error Engine::ExtensionInstallerStart(const std::string&) {
  Lock lock = AcquireLock();
  return ErrNotFound;
}

util::Result<ExtensionInstallerMetadata> Engine::ExtensionInstallerFinish(
    const std::string&, const std::optional<ToggleLibraryExtensionModules>&,
    const std::optional<ToggleLibraryExtensionPermissionsAllModules>&) {
  Lock lock = AcquireLock();
  return ErrNotFound;
}

util::Error Engine::ExtensionInstallerCancel(const std::string&) {
  Lock lock = AcquireLock();
  return ErrNotFound;
}

}  // namespace kuv
