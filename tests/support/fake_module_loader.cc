/*
 * Answers the loader interface from a manifest and a grant set held in memory. Grant and Revoke
 * check the name against the manifest and then replace the grant set; GetPermissions builds its
 * view from both at call time, so it reflects the latest change. Load and Uninstall return fixed
 * errors. There is no locking, so calls that change grants must not overlap other calls.
 */
#include "support/fake_module_loader.h"

#include "kuv/api/errors.h"
#include "kuv/records/toggle_views.h"

namespace testsupport {

FakeModuleLoader::FakeModuleLoader(std::string id, kuv::ModuleManifest manifest,
                                   kuv::ToggleLibraryModulePermissions grants)
    : manifest_(std::move(manifest)), grants_(std::move(grants)) {
  state_.id = std::move(id);
}

kuv::ToggleInfoModulePermissions FakeModuleLoader::GetPermissions() const {
  return kuv::NewToggleInfoModulePermissions(grants_, manifest_);
}

// Both paging arguments are ignored: each call succeeds with a default-constructed page.
util::Result<kuv::Page<kuv::ModuleUpdate>> FakeModuleLoader::GetUpdates(int64_t, int64_t) {
  return kuv::Page<kuv::ModuleUpdate>{};
}

util::Error FakeModuleLoader::Grant(const std::string& permission) {
  if (!manifest_.HasPermission(permission)) return kuv::ErrorModulePermissionNotFound(permission);
  // The helper consumes the moved-out set and its result is assigned back, so grants_ is usable
  // again on return. An undeclared name has already returned, leaving the set as it was.
  grants_ = kuv::ToggleLibraryModulePermissionsAppend(std::move(grants_), permission);
  return {};
}

util::Result<std::shared_ptr<kuv::IModuleInstance>> FakeModuleLoader::Load(
    std::shared_ptr<kuv::ModuleContext>, const kuv::ToggleLibraryExtensionPermissions&) {
  return kuv::ErrNotImplemented;
}

util::Error FakeModuleLoader::Revoke(const std::string& permission) {
  if (!manifest_.HasPermission(permission)) return kuv::ErrorModulePermissionNotFound(permission);
  grants_ = kuv::ToggleLibraryModulePermissionsRemove(std::move(grants_), permission);
  return {};
}

util::Error FakeModuleLoader::Uninstall() {
  return util::NewError("cannot uninstall a builtin module");
}

kuv::ModuleManifest MakeModuleManifest(
    std::string name, const std::vector<std::pair<std::string, bool>>& permissions) {
  kuv::ModuleManifest manifest;
  manifest.manifest_version = kuv::kModuleManifestVersion;
  manifest.version = "1.0.0";
  manifest.name = std::move(name);
  // Reads manifest.name because the parameter has just been moved from.
  manifest.description = manifest.name + " module";
  for (const auto& [permission, revokable] : permissions) {
    kuv::ModuleManifestPermission entry;
    entry.description = permission + " access";
    entry.revokable = revokable;
    manifest.permissions.emplace(permission, std::move(entry));
  }
  return manifest;
}

}  // namespace testsupport
