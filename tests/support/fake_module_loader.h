// A module loader with a given manifest and module-wide grants, for tests of the views
// and of code that walks the engine's loader table. Grant and revoke follow the
// built-in modules' rule; it makes no instances.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "kuv/api/modules.h"

namespace testsupport {

class FakeModuleLoader : public kuv::IModuleLoader {
 public:
  FakeModuleLoader(std::string id, kuv::ModuleManifest manifest,
                   kuv::ToggleLibraryModulePermissions grants = {});

  void Dispose() override {}
  const kuv::ModuleManifest& GetManifest() const override { return manifest_; }
  kuv::ToggleInfoModulePermissions GetPermissions() const override;
  kuv::ModuleState GetState() const override { return state_; }
  util::Result<kuv::Page<kuv::ModuleUpdate>> GetUpdates(int64_t limit, int64_t offset) override;
  util::Error Grant(const std::string& permission) override;
  // Fails with kuv::ErrNotImplemented: tests of views need no script.
  util::Result<std::shared_ptr<kuv::IModuleInstance>> Load(
      std::shared_ptr<kuv::ModuleContext> context,
      const kuv::ToggleLibraryExtensionPermissions& permissions) override;
  util::Error Revoke(const std::string& permission) override;
  util::Error Uninstall() override;

  const kuv::ToggleLibraryModulePermissions& grants() const { return grants_; }

 private:
  kuv::ModuleState state_;
  kuv::ModuleManifest manifest_;
  kuv::ToggleLibraryModulePermissions grants_;
};

// A manifest declaring `permissions` (name, revokable), each described as "<name> access".
kuv::ModuleManifest MakeModuleManifest(
    std::string name, const std::vector<std::pair<std::string, bool>>& permissions);

}  // namespace testsupport
