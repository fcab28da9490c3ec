// The permission model: matching of permission patterns, and the grant records kept
// in "library.json" with their tests and edits.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuv/records/extension_manifest.h"
#include "kuv/records/module_manifest.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_object_text.h"
#include "util/string_list.h"
#include "util/string_map.h"

namespace kuv {

// Whether any pattern covers the permission. "*" and a pattern equal to the permission
// always match. Other patterns are cleaned to letters, digits, spaces, "." and "*" and
// match as a prefix, "." standing for itself and "*" repeating the item before it (a
// leading "*" lets the rest match anywhere). "**" makes a pattern match nothing but
// its own text. Matching is case-sensitive and the permission is taken as it is.
bool IsPermissionIncluded(const std::vector<std::string>& patterns, std::string_view permission);

// The ids of the modules an extension has loaded; an optional module is loaded only
// while its id is listed.
using ToggleLibraryExtensionModules = std::vector<std::string>;
// The permissions of one module granted to one extension.
using ToggleLibraryExtensionPermissions = std::vector<std::string>;
// An extension's grants, per module id.
using ToggleLibraryExtensionPermissionsAllModules =
    util::StringMap<ToggleLibraryExtensionPermissions>;
// The permissions of one module granted to every extension (module-wide grants).
using ToggleLibraryModulePermissions = std::vector<std::string>;

// The manifest asks for the module, and it is required or its id is listed.
bool IsLoaded(const ToggleLibraryExtensionModules& modules, const ExtensionManifest& manifest,
              std::string_view module_id);

// Required by the manifest, or optional and listed exactly (grant lists hold names,
// never patterns).
bool IsGranted(const ToggleLibraryExtensionPermissions& grants, const ExtensionManifest& manifest,
               std::string_view module_id, std::string_view permission);
bool IsGranted(const ToggleLibraryExtensionPermissionsAllModules& grants,
               const ExtensionManifest& manifest, std::string_view module_id,
               std::string_view permission);
// The module does not mark it revokable, or marks it revokable and it is listed.
bool IsGranted(const ToggleLibraryModulePermissions& grants, const ModuleManifest& manifest,
               std::string_view permission);

// Adds the permission to the module's list unless it is there, creating the list (and,
// for an absent table, the table).
void Append(ToggleLibraryExtensionPermissionsAllModules& grants, std::string_view module_id,
            std::string_view permission);
void Append(std::optional<ToggleLibraryExtensionPermissionsAllModules>& grants,
            std::string_view module_id, std::string_view permission);
// Removes the first equal entry from the module's list, and the module's key once its
// list is empty.
void Remove(ToggleLibraryExtensionPermissionsAllModules& grants, std::string_view module_id,
            std::string_view permission);
void Remove(std::optional<ToggleLibraryExtensionPermissionsAllModules>& grants,
            std::string_view module_id, std::string_view permission);

// List edits returning the new list: Append adds the value at the end unless present,
// Remove drops the first equal entry and keeps the order of the rest.
ToggleLibraryExtensionModules ToggleLibraryExtensionModulesAppend(
    ToggleLibraryExtensionModules list, std::string_view module_id);
ToggleLibraryExtensionModules ToggleLibraryExtensionModulesRemove(
    ToggleLibraryExtensionModules list, std::string_view module_id);
ToggleLibraryExtensionPermissions ToggleLibraryExtensionPermissionsAppend(
    ToggleLibraryExtensionPermissions list, std::string_view permission);
ToggleLibraryExtensionPermissions ToggleLibraryExtensionPermissionsRemove(
    ToggleLibraryExtensionPermissions list, std::string_view permission);
ToggleLibraryModulePermissions ToggleLibraryModulePermissionsAppend(
    ToggleLibraryModulePermissions list, std::string_view permission);
ToggleLibraryModulePermissions ToggleLibraryModulePermissionsRemove(
    ToggleLibraryModulePermissions list, std::string_view permission);

util::JsonValue ToJSON(const ToggleLibraryExtensionPermissionsAllModules& grants);
// A null table leaves `grants` as it was; a null list of a module reads as an empty one.
util::Error FromJSON(const util::JsonValue& value,
                     ToggleLibraryExtensionPermissionsAllModules* grants);

// Grants as a request brings them, per module id a list of permission names, kept as text
// until they are checked: a long table from outside would cost a node and a list for every
// member. Decoded with the rules of FromJSON above (null leaves the target as it was; the
// first member that is not a list of texts is the error) without building the table.
util::Error FromJSON(const util::JsonValue& value, std::optional<util::JsonObjectText>* grants);
// Calls `each` with every module's list as FromJSON would have kept it in the table, in
// `order`: the grants' JsonObjectText::MembersInKeyOrder (module id order, the last of
// duplicate ids winning). An error from `each` ends the walk.
util::Error ForEachGrant(
    const util::JsonObjectText& grants, const std::vector<uint32_t>& order,
    const std::function<util::Error(std::string module_id, const util::StringList& permissions)>&
        each);
// The table itself: for grants already checked, whose module ids are known ones.
ToggleLibraryExtensionPermissionsAllModules ToGrantTable(const util::JsonObjectText& grants);

}  // namespace kuv
