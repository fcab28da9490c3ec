/*
 * Joins an extension's manifest with the loaders of the installed modules into the records that
 * describe its modules and permissions, two for an extension in the library and two for the
 * installer. Each builder walks the modules the manifest asks for and looks up their loaders by
 * id. The permission builders share one filter, which keeps what the module declares and the
 * manifest requests. No result is kept between calls, so a view made before a grant, load or
 * uninstall has to be built again.
 */
#include "kuv/api/module_views.h"

#include <algorithm>
#include <string>
#include <vector>

#include "kuv/api/modules.h"

namespace kuv {

namespace {

// The loader of an installed module, or null.
const IModuleLoader* FindLoader(const ModuleLoaderTable& loaders, std::string_view module_id) {
  // The pointer is borrowed from the table's shared_ptr, so use it only while the table keeps the
  // entry. An entry holding null reads as not installed.
  const auto it = loaders.find(module_id);
  return it == loaders.end() ? nullptr : it->second.get();
}

// Compares whole names: saved grants are not treated as patterns, unlike the manifest's lists.
bool Listed(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Calls `visit`(name, the module's entry, required, optional) for each permission of an
// installed module's view that the extension asks for. Each pattern list is matched
// once per permission: the extension views are rebuilt for every listing and every save.
template <typename Visit>
void ForEachRequestedPermission(const ExtensionManifestModule& requested,
                                const IModuleLoader& loader, Visit visit) {
  // The map is a temporary that lives until the loop ends, so a visitor must not keep the
  // references it is given.
  for (const auto& [name, module_permission] : loader.GetPermissions()) {
    const bool required = IsPermissionIncluded(requested.permissions, name);
    const bool optional = IsPermissionIncluded(requested.optional_permissions, name);
    // A permission in both lists is visited once, with both flags set.
    if (required || optional) visit(name, module_permission, required, optional);
  }
}

}  // namespace

ToggleInfoExtensionModules NewToggleInfoExtensionModules(
    const ToggleLibraryExtensionModules& modules, const ExtensionManifest& manifest,
    const ModuleLoaderTable& loaders) {
  ToggleInfoExtensionModules view;
  for (const auto& [module_id, requested] : manifest.modules) {
    const IModuleLoader* loader = FindLoader(loaders, module_id);
    // A module that is not installed gets no entry, while the permissions view below keeps an
    // empty one for it.
    if (loader == nullptr) continue;
    const ModuleManifest& module = loader->GetManifest();
    view.emplace(module_id, ToggleInfoExtensionModule{
                                .name = module.name,
                                .description = module.description,
                                .version = requested.module_version,
                                .optional = requested.optional,
                                .loaded = IsLoaded(modules, manifest, module_id),
                            });
  }
  return view;
}

ToggleInfoExtensionPermissionsAllModules NewToggleInfoExtensionPermissionsAllModules(
    const ToggleLibraryExtensionPermissionsAllModules& grants, const ExtensionManifest& manifest,
    const ModuleLoaderTable& loaders) {
  ToggleInfoExtensionPermissionsAllModules view;
  for (const auto& [module_id, requested] : manifest.modules) {
    // Made before the lookup, so that a module that is not installed still appears, with no
    // permissions.
    ToggleInfoExtensionPermissions& entries = view[module_id];
    const IModuleLoader* loader = FindLoader(loaders, module_id);
    if (loader == nullptr) continue;
    const auto granted_list = grants.find(module_id);
    ForEachRequestedPermission(
        requested, *loader,
        [&](const std::string& name, const ToggleInfoModulePermission& module, bool required,
            bool optional) {
          // A required permission needs no saved grant. With "a" required, "b" optional and
          // nothing saved for the module, "a" is granted and "b" is not.
          const bool granted =
              required || (granted_list != grants.end() && Listed(granted_list->second, name));
          // `revoked` follows the module-wide grant alone, so a required permission the module was
          // denied shows as both granted and revoked.
          entries.emplace(name, ToggleInfoExtensionPermission{
                                    .description = module.description,
                                    .optional = optional,
                                    .revoked = !module.granted,
                                    .granted = granted,
                                });
        });
  }
  return view;
}

ToggleInstallerExtensionModules NewToggleInstallerExtensionModules(
    const ExtensionManifest& manifest, const ModuleLoaderTable& loaders) {
  ToggleInstallerExtensionModules view;
  for (const auto& [module_id, requested] : manifest.modules) {
    const IModuleLoader* loader = FindLoader(loaders, module_id);
    if (loader == nullptr) continue;
    const ModuleManifest& module = loader->GetManifest();
    // The version is the one the extension asks for; name and description come from the installed
    // module.
    view.emplace(module_id, ToggleInstallerExtensionModule{
                                .name = module.name,
                                .description = module.description,
                                .optional = requested.optional,
                                .version = requested.module_version,
                            });
  }
  return view;
}

ToggleInstallerExtensionPermissionsAllModuels NewToggleInstallerExtensionPermissionsAllModuels(
    const ExtensionManifest& manifest, const ModuleLoaderTable& loaders) {
  ToggleInstallerExtensionPermissionsAllModuels view;
  for (const auto& [module_id, requested] : manifest.modules) {
    const IModuleLoader* loader = FindLoader(loaders, module_id);
    if (loader == nullptr) continue;
    // Reached only for an installed module, which keeps an empty map when none of its permissions
    // is requested.
    auto& entries = view[module_id];
    // The required flag is dropped: a permission in both lists shows as optional.
    ForEachRequestedPermission(requested, *loader,
                               [&](const std::string& name,
                                   const ToggleInfoModulePermission& module, bool, bool optional) {
                                 entries.emplace(name, ToggleInstallerExtensionPermission{
                                                           .description = module.description,
                                                           .optional = optional,
                                                           .revoked = !module.granted,
                                                       });
                               });
  }
  return view;
}

}  // namespace kuv
