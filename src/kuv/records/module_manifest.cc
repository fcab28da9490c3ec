/*
 * Looks up a module's declared permissions and encodes its manifest as JSON. The three tests find
 * the exact name in the permissions map, so an undeclared name is false in each, and a declared
 * one is either required or revokable, never both. The manifest's encoder hands each permission to
 * the permission's own encoder, and both add their members in a fixed order.
 */
#include "kuv/records/module_manifest.h"

#include <utility>

#include "kuv/records/json_fields.h"

namespace kuv {

namespace jf = json_fields;

bool ModuleManifest::HasPermission(std::string_view permission) const {
  return permissions.find(permission) != permissions.end();
}

bool ModuleManifest::IsPermissionRequired(std::string_view permission) const {
  const auto it = permissions.find(permission);
  // The end test must come first, since an undeclared name leaves nothing to dereference. This is
  // also why "not required" can't be read as "revokable".
  return it != permissions.end() && !it->second.revokable;
}

bool ModuleManifest::IsPermissionRevokable(std::string_view permission) const {
  const auto it = permissions.find(permission);
  return it != permissions.end() && it->second.revokable;
}

util::JsonValue ToJSON(const ModuleManifestPermission& permission) {
  util::JsonValue::Object object;
  object.emplace_back("description", permission.description);
  jf::AddTrue(object, "revokable", permission.revokable);
  jf::AddNonEmpty(object, "interface_grant", permission.interface_grant);
  jf::AddNonEmpty(object, "interface_revoke", permission.interface_revoke);
  return util::JsonValue(std::move(object));
}

util::JsonValue ToJSON(const ModuleManifest& manifest) {
  util::JsonValue::Object object;
  object.emplace_back("manifest_version", manifest.manifest_version);
  object.emplace_back("version", manifest.version);
  jf::AddNonEmpty(object, "version_name", manifest.version_name);
  object.emplace_back("name", manifest.name);
  jf::AddNonEmpty(object, "description", manifest.description);
  jf::AddNonEmpty(object, "author", manifest.author);
  jf::AddNonEmpty(object, "homepage_url", manifest.homepage_url);
  jf::AddNonEmpty(object, "update_url", manifest.update_url);
  jf::AddNonEmpty(object, "entry", manifest.entry);
  // A module that declares no permissions gets no "permissions" member at all, rather than an
  // empty object.
  if (!manifest.permissions.empty()) {
    object.emplace_back("permissions", jf::EncodeMap(manifest.permissions,
                                                     [](const auto& p) { return ToJSON(p); }));
  }
  jf::AddNonEmpty(object, "interface_install", manifest.interface_install);
  jf::AddNonEmpty(object, "interface_uninstall", manifest.interface_uninstall);
  return util::JsonValue(std::move(object));
}

}  // namespace kuv
