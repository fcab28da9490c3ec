/*
 * Copies a table of module loaders into one that answers from stored values. Each copy takes the
 * manifest, permissions and state once, when it is made, and does not keep the loader it came
 * from. Calls that would load, update or change a module return an error.
 */
#include <utility>

#include "kuv/api/modules.h"
#include "kuv/installer/extension_installer.h"

namespace kuv {

namespace {

// Answers the two questions the installer views ask; everything else is refused, as the
// copy is never used to run or change a module.
class ModuleLoaderSnapshot final : public IModuleLoader {
 public:
  // The three reads happen one after another, so they describe a single moment only if the loader
  // does not change meanwhile.
  explicit ModuleLoaderSnapshot(const IModuleLoader& loader)
      : manifest_(loader.GetManifest()),
        permissions_(loader.GetPermissions()),
        state_(loader.GetState()) {}

  void Dispose() override {}
  const ModuleManifest& GetManifest() const override { return manifest_; }
  ToggleInfoModulePermissions GetPermissions() const override { return permissions_; }
  ModuleState GetState() const override { return state_; }
  util::Result<Page<ModuleUpdate>> GetUpdates(int64_t, int64_t) override { return Refusal(); }
  util::Error Grant(const std::string&) override { return Refusal(); }
  util::Result<std::shared_ptr<IModuleInstance>> Load(
      std::shared_ptr<ModuleContext>, const ToggleLibraryExtensionPermissions&) override {
    return Refusal();
  }
  util::Error Revoke(const std::string&) override { return Refusal(); }
  util::Error Uninstall() override { return Refusal(); }

 private:
  static util::Error Refusal() { return util::NewError("module copy is read-only"); }

  // Held by value, since GetManifest hands out a reference that must stay valid as long as the
  // copy lives.
  const ModuleManifest manifest_;
  const ToggleInfoModulePermissions permissions_;
  const ModuleState state_;
};

}  // namespace

ModuleLoaderTable SnapshotModuleLoaders(const ModuleLoaderTable& loaders) {
  ModuleLoaderTable copies;
  for (const auto& [id, loader] : loaders) {
    // Null loaders are left out, so an id may be missing from the copy.
    if (loader) copies[id] = std::make_shared<ModuleLoaderSnapshot>(*loader);
  }
  return copies;
}

}  // namespace kuv
