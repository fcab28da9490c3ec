/*
 * Holds what the built-in modules have in common: making a manifest from a static description,
 * checking grants against it, and bringing up an instance for a script. Load drives the instance
 * in a fixed order of grants, MakeResources and Install, so an instance that failed to make its
 * objects is never installed. Loader and instance keep separate permission lists, and a change to
 * one does not reach the other, but both go through the same two functions.
 */
#include "kuv/modules/builtin_module.h"

#include <algorithm>
#include <utility>

#include "kuv/api/errors.h"
#include "kuv/api/module_views.h"
#include "kuv/records/toggle_views.h"

namespace kuv {

// The description holds only string views, so each text is copied into a string the manifest owns.
ModuleManifest NewBuiltinModuleManifest(const BuiltinModuleDescription& description) {
  ModuleManifest manifest;
  manifest.manifest_version = std::string(kModuleManifestVersion);
  manifest.version = std::string(description.version);
  manifest.name = std::string(description.name);
  manifest.description = std::string(description.description);
  manifest.author = "KUV";
  for (const auto& [key, text] : description.permissions) {
    manifest.permissions.emplace(std::string(key),
                                 ModuleManifestPermission{.description = std::string(text)});
  }
  return manifest;
}

// The key is checked before the list is touched, so an undeclared key returns an error and changes
// nothing. The list is moved out and assigned back, so whatever guards it must be held for the
// whole call.
util::Error GrantPermission(const ModuleManifest& manifest, std::vector<std::string>& list,
                            const std::string& permission) {
  if (!manifest.HasPermission(permission)) return ErrorModulePermissionNotFound(permission);
  list = ToggleLibraryExtensionPermissionsAppend(std::move(list), permission);
  return util::Error();
}

util::Error RevokePermission(const ModuleManifest& manifest, std::vector<std::string>& list,
                             const std::string& permission) {
  // The test is against the manifest, not the list: an undeclared key that is listed all the same
  // gives this error and stays listed.
  if (!manifest.HasPermission(permission)) return ErrorModulePermissionNotFound(permission);
  list = ToggleLibraryExtensionPermissionsRemove(std::move(list), permission);
  return util::Error();
}

// The id and the manifest texts are copied, so the description need not outlive the constructor.
BuiltinModuleLoader::BuiltinModuleLoader(const ModuleLoaderEngine& engine,
                                         const BuiltinModuleDescription& description,
                                         const ToggleLibraryModulePermissions& permissions)
    : engine_(engine),
      state_(ModuleState{.id = std::string(description.id)}),
      manifest_(NewBuiltinModuleManifest(description)),
      permissions_(permissions) {}

ToggleInfoModulePermissions BuiltinModuleLoader::GetPermissions() const {
  return NewToggleInfoModulePermissions(permissions_, manifest_);
}

util::Result<Page<ModuleUpdate>> BuiltinModuleLoader::GetUpdates(int64_t, int64_t) {
  // Built-in modules change only with the program.
  return Page<ModuleUpdate>{};
}

util::Error BuiltinModuleLoader::Grant(const std::string& permission) {
  return GrantPermission(manifest_, permissions_, permission);
}

util::Error BuiltinModuleLoader::Revoke(const std::string& permission) {
  return RevokePermission(manifest_, permissions_, permission);
}

util::Error BuiltinModuleLoader::Uninstall() {
  return util::NewError("cannot uninstall a builtin module");
}

util::Result<std::shared_ptr<IModuleInstance>> BuiltinModuleLoader::Load(
    std::shared_ptr<ModuleContext> context, const ToggleLibraryExtensionPermissions& permissions) {
  std::shared_ptr<BuiltinModuleInstance> instance = NewInstance(std::move(context), permissions);
  // Granting again what the list already holds leaves it as it is; a key the module
  // does not declare stays listed and is not reported.
  for (const std::string& permission : permissions) {
    util::Error err = instance->Grant(permission);
    // Unknown keys are passed over so that a stored grant the module does not declare cannot stop
    // the script from loading. Other errors end the load before any objects are made.
    if (err && !util::Is(err, ErrModulePermissionNotFound)) return err;
  }
  std::vector<util::Error> errors;
  // Failures are collected rather than returned one by one, so the joined error names them all.
  instance->MakeResources(errors);
  if (!errors.empty()) {
    // Some objects may have been made before another failed; the instance is unloaded before the
    // error goes back.
    instance->Unload();
    return util::Wrap(util::JoinErrors(errors), "failed to create v8 resources");
  }
  instance->Install();
  return std::shared_ptr<IModuleInstance>(std::move(instance));
}

// The shared pointer to the loader keeps the manifest, which Grant and Revoke read, alive as long
// as the instance.
BuiltinModuleInstance::BuiltinModuleInstance(std::shared_ptr<ModuleContext> context,
                                             std::shared_ptr<BuiltinModuleLoader> loader,
                                             ToggleLibraryExtensionPermissions permissions)
    : context_(std::move(context)),
      loader_(std::move(loader)),
      permissions_(std::move(permissions)) {}

ToggleInfoExtensionPermissions BuiltinModuleInstance::GetPermissions() const {
  const std::string& module_id = context_->module_id();
  // Builds the view for all modules with this one as its sole entry, then picks that entry out.
  // The call to permissions() copies the list under the lock and releases it before the view is
  // made.
  const ToggleInfoExtensionPermissionsAllModules view = NewToggleInfoExtensionPermissionsAllModules(
      {{module_id, permissions()}}, context_->manifest(), {{module_id, loader_}});
  const auto it = view.find(module_id);
  return it == view.end() ? ToggleInfoExtensionPermissions{} : it->second;
}

util::Error BuiltinModuleInstance::Grant(const std::string& permission) {
  std::lock_guard lock(mu_);
  return GrantPermission(loader_->GetManifest(), permissions_, permission);
}

util::Error BuiltinModuleInstance::Revoke(const std::string& permission) {
  std::lock_guard lock(mu_);
  return RevokePermission(loader_->GetManifest(), permissions_, permission);
}

ToggleLibraryExtensionPermissions BuiltinModuleInstance::permissions() const {
  std::lock_guard lock(mu_);
  return permissions_;
}

}  // namespace kuv
