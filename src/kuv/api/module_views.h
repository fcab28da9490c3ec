// The views of modules and permissions that depend on which modules are installed: built
// from the installed modules' loaders.
#pragma once

#include <memory>

#include "kuv/records/extension_manifest.h"
#include "kuv/records/permissions.h"
#include "kuv/records/toggle_views.h"
#include "util/string_map.h"

namespace kuv {

class IModuleLoader;

// The engine's installed modules by id: a module is installed when it is listed.
using ModuleLoaderTable = util::StringMap<std::shared_ptr<IModuleLoader>>;

ToggleInfoExtensionModules NewToggleInfoExtensionModules(
    const ToggleLibraryExtensionModules& modules, const ExtensionManifest& manifest,
    const ModuleLoaderTable& loaders);
ToggleInfoExtensionPermissionsAllModules NewToggleInfoExtensionPermissionsAllModules(
    const ToggleLibraryExtensionPermissionsAllModules& grants, const ExtensionManifest& manifest,
    const ModuleLoaderTable& loaders);
ToggleInstallerExtensionModules NewToggleInstallerExtensionModules(
    const ExtensionManifest& manifest, const ModuleLoaderTable& loaders);
ToggleInstallerExtensionPermissionsAllModuels NewToggleInstallerExtensionPermissionsAllModuels(
    const ExtensionManifest& manifest, const ModuleLoaderTable& loaders);

}  // namespace kuv
