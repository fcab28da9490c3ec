/*
 * Works on the views that pair modules and permissions with their descriptions and current state.
 * The tests read a view, ToLibrary reduces one to the plain lists the library keeps, and
 * NewToggleInfoModulePermissions goes the other way, joining a saved list with the module's
 * manifest. The encoders turn each view into a JSON object keyed by module id or permission name.
 * The installer views are encoded without "loaded" or "granted" members.
 */
#include "kuv/records/toggle_views.h"

#include <algorithm>
#include <utility>

#include "kuv/records/json_fields.h"

namespace kuv {

namespace jf = json_fields;

namespace {

bool Listed(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool IsLoaded(const ToggleInfoExtensionModules& view, std::string_view module_id) {
  const auto it = view.find(module_id);
  // A module missing from the view counts as not loaded.
  return it != view.end() && it->second.loaded;
}

ToggleLibraryExtensionModules ToLibrary(const ToggleInfoExtensionModules& view) {
  ToggleLibraryExtensionModules modules;
  for (const auto& [id, module] : view) {
    // Only the loaded flag decides, so a required module marked loaded is listed along with the
    // optional ones.
    if (module.loaded) modules.push_back(id);
  }
  return modules;
}

bool IsGranted(const ToggleInfoExtensionPermissionsAllModules& view, std::string_view module_id,
               std::string_view permission) {
  const auto module = view.find(module_id);
  // An unknown module and an unknown permission both read as not granted, and neither lookup adds
  // an entry to the view.
  if (module == view.end()) return false;
  const auto entry = module->second.find(permission);
  return entry != module->second.end() && entry->second.granted;
}

ToggleLibraryExtensionPermissionsAllModules ToLibrary(
    const ToggleInfoExtensionPermissionsAllModules& view) {
  ToggleLibraryExtensionPermissionsAllModules grants;
  for (const auto& [module_id, permissions] : view) {
    // Taken before the inner loop so that every module in the view gets a key, even with nothing
    // granted: {"m": {"a": not granted}} becomes {"m": []}. Remove in the permission model differs
    // here, as it drops a key whose list runs empty.
    ToggleLibraryExtensionPermissions& list = grants[module_id];
    for (const auto& [name, permission] : permissions) {
      if (permission.granted) list.push_back(name);
    }
  }
  return grants;
}

bool Contains(const ToggleInfoModulePermissions& view, std::string_view permission) {
  return view.find(permission) != view.end();
}

bool IsGranted(const ToggleInfoModulePermissions& view, const ModuleManifest& manifest,
               std::string_view permission) {
  // The manifest outranks the view: a required permission is granted even if the view lacks it or
  // marks it otherwise, and an undeclared one is refused even if the view marks it granted.
  if (manifest.IsPermissionRequired(permission)) return true;
  if (!manifest.IsPermissionRevokable(permission)) return false;
  const auto it = view.find(permission);
  return it != view.end() && it->second.granted;
}

ToggleLibraryModulePermissions ToLibrary(const ToggleInfoModulePermissions& view) {
  ToggleLibraryModulePermissions permissions;
  for (const auto& [name, permission] : view) {
    // Non-revokable permissions are listed too if the view marks them granted, as views built by
    // NewToggleInfoModulePermissions do.
    if (permission.granted) permissions.push_back(name);
  }
  return permissions;
}

ToggleInfoModulePermissions NewToggleInfoModulePermissions(
    const ToggleLibraryModulePermissions& grants, const ModuleManifest& manifest) {
  ToggleInfoModulePermissions view;
  // Walks the manifest and not the grants, so a saved name the module doesn't declare is left out.
  // Say the module declares "a" as not revokable and "b" and "c" as revokable, and the grants are
  // ["b", "x"]: "a" and "b" come out granted, "c" does not, and "x" doesn't appear.
  for (const auto& [name, permission] : manifest.permissions) {
    view.emplace(name, ToggleInfoModulePermission{
                           .description = permission.description,
                           .revokable = permission.revokable,
                           .granted = !permission.revokable || Listed(grants, name),
                       });
  }
  return view;
}

util::JsonValue ToJSON(const ToggleInfoExtensionModules& view) {
  return jf::EncodeMap(view, [](const ToggleInfoExtensionModule& module) {
    util::JsonValue::Object object;
    object.emplace_back("name", module.name);
    object.emplace_back("description", module.description);
    jf::AddNonEmpty(object, "version", module.version);
    object.emplace_back("optional", module.optional);
    object.emplace_back("loaded", module.loaded);
    return util::JsonValue(std::move(object));
  });
}

util::JsonValue ToJSON(const ToggleInfoExtensionPermissions& view) {
  return jf::EncodeMap(view, [](const ToggleInfoExtensionPermission& permission) {
    return util::JsonValue(util::JsonValue::Object{
        {"description", permission.description},
        {"optional", permission.optional},
        {"revoked", permission.revoked},
        {"granted", permission.granted},
    });
  });
}

util::JsonValue ToJSON(const ToggleInfoExtensionPermissionsAllModules& view) {
  return jf::EncodeMap(
      view, [](const ToggleInfoExtensionPermissions& permissions) { return ToJSON(permissions); });
}

util::JsonValue ToJSON(const ToggleInfoModulePermissions& view) {
  return jf::EncodeMap(view, [](const ToggleInfoModulePermission& permission) {
    util::JsonValue::Object object;
    object.emplace_back("description", permission.description);
    // Goes through AddTrue, as in the module manifest's own encoder, while "granted" is added
    // whatever its value.
    jf::AddTrue(object, "revokable", permission.revokable);
    object.emplace_back("granted", permission.granted);
    return util::JsonValue(std::move(object));
  });
}

util::JsonValue ToJSON(const ToggleInstallerExtensionModules& view) {
  return jf::EncodeMap(view, [](const ToggleInstallerExtensionModule& module) {
    util::JsonValue::Object object;
    object.emplace_back("name", module.name);
    object.emplace_back("description", module.description);
    object.emplace_back("optional", module.optional);
    jf::AddNonEmpty(object, "version", module.version);
    return util::JsonValue(std::move(object));
  });
}

util::JsonValue ToJSON(const ToggleInstallerExtensionPermissionsAllModuels& view) {
  // Two levels of map, the outer by module id and the inner by permission name; the inner table is
  // encoded in place.
  return jf::EncodeMap(view, [](const util::StringMap<ToggleInstallerExtensionPermission>& module) {
    return jf::EncodeMap(module, [](const ToggleInstallerExtensionPermission& permission) {
      return util::JsonValue(util::JsonValue::Object{
          {"description", permission.description},
          {"optional", permission.optional},
          {"revoked", permission.revoked},
      });
    });
  });
}

util::JsonValue ToJSON(const ToggleInstallerModulePermissions& view) {
  return jf::EncodeMap(view, [](const ToggleInstallerModulePermission& permission) {
    // Here "revokable" is written even when false, unlike in the module permissions view above.
    return util::JsonValue(util::JsonValue::Object{
        {"description", permission.description},
        {"revokable", permission.revokable},
    });
  });
}

}  // namespace kuv
