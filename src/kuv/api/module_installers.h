// The engine's module installers: the interface of one installation of a module, and
// the engine's operations on module installers as the web routes see them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kuv/api/page.h"
#include "kuv/records/installer_records.h"
#include "kuv/records/permissions.h"
#include "util/error.h"

namespace kuv {

class IModuleInstaller {
 public:
  virtual ~IModuleInstaller() = default;

  virtual void Cancel() = 0;
  virtual util::Result<ModuleInstallerMetadata> Finish() = 0;
  virtual std::optional<ModuleInstallerMetadata> GetMetadata() const = 0;
  virtual ModuleInstallerState GetState() const = 0;
  virtual util::Error Start() = 0;
};

// The engine's operations on module installers. Every operation is serialised by the
// engine's lock; unknown ids answer ErrNotFound.
class IEngineModuleInstallers {
 public:
  virtual ~IEngineModuleInstallers() = default;

  virtual util::Error ModuleInstallerCancel(const std::string& installer_id) = 0;
  virtual util::Result<ModuleInstallerState> ModuleInstallerCreateID(
      const std::string& module_id, const std::string& version) = 0;
  virtual util::Result<ModuleInstallerState> ModuleInstallerCreatePath(const std::string& path) = 0;
  virtual util::Result<ModuleInstallerState> ModuleInstallerCreateURL(
      const std::string& url, const std::string& version) = 0;
  virtual util::Result<ModuleInstallerMetadata> ModuleInstallerFinish(
      const std::string& installer_id, const std::optional<util::StringList>& permissions) = 0;
  virtual Page<ModuleInstallerState> ModuleInstallerGetList(int64_t limit, int64_t offset,
                                                            const std::string& module_id) = 0;
  virtual util::Result<ModuleInstallerMetadata> ModuleInstallerGetMetadata(
      const std::string& installer_id) = 0;
  virtual util::Result<ModuleInstallerState> ModuleInstallerGetState(
      const std::string& installer_id) = 0;
  virtual util::Error ModuleInstallerStart(const std::string& installer_id) = 0;
};

}  // namespace kuv
