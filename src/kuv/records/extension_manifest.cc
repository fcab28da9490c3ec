/*
 * Converts an extension's manifest between JSON bytes and a record, and answers which permissions
 * that record asks for. Reading starts in ReadExtensionManifest, which loads the file, and goes on
 * in UnmarshalExtensionManifest, where the bytes are scanned with the shape from JsonShapeOf, the
 * record is filled by FromJSON and the required texts are checked last. ToJSON goes the other way
 * and leaves out optional members that are empty. The permission queries look the module up
 * through FindModule first, so a module the manifest does not list has no permissions. The member
 * names in the shape, FromJSON and ToJSON have to agree.
 */
#include "kuv/records/extension_manifest.h"

#include <utility>

#include "kuv/records/json_fields.h"
#include "kuv/records/permissions.h"
#include "util/file.h"
#include "util/path.h"

namespace kuv {

namespace jf = json_fields;

// The pointer leads into `modules` itself, so it is good only while the manifest lives and that
// entry is neither erased nor replaced.
const ExtensionManifestModule* ExtensionManifest::FindModule(std::string_view module_id) const {
  const auto it = modules.find(module_id);
  return it == modules.end() ? nullptr : &it->second;
}

bool ExtensionManifest::IsPermissionRequired(std::string_view module_id,
                                             std::string_view permission) const {
  const ExtensionManifestModule* module = FindModule(module_id);
  // The null test comes first because a module that is not listed has no pattern list to search;
  // the answer is then false, not an error.
  return module != nullptr && IsPermissionIncluded(module->permissions, permission);
}

bool ExtensionManifest::IsPermissionOptional(std::string_view module_id,
                                             std::string_view permission) const {
  const ExtensionManifestModule* module = FindModule(module_id);
  return module != nullptr && IsPermissionIncluded(module->optional_permissions, permission);
}

bool ExtensionManifest::HasPermission(std::string_view module_id,
                                      std::string_view permission) const {
  // A permission covered only by an optional pattern makes the first call false and the second
  // true, so the result is true. For an unlisted module both are false.
  return IsPermissionRequired(module_id, permission) || IsPermissionOptional(module_id, permission);
}

// Members at their default are left out, so a module with nothing set is written as `{}`. Decoding
// that into a fresh record gives the same defaults back.
util::JsonValue ToJSON(const ExtensionManifestModule& module) {
  util::JsonValue::Object object;
  jf::AddTrue(object, "optional", module.optional);
  if (!module.permissions.empty()) object.emplace_back("permissions", module.permissions);
  if (!module.optional_permissions.empty()) {
    object.emplace_back("optional_permissions", module.optional_permissions);
  }
  jf::AddNonEmpty(object, "module_version", module.module_version);
  return util::JsonValue(std::move(object));
}

util::JsonValue ToJSON(const ExtensionManifest& manifest) {
  util::JsonValue::Object object;
  // Written even when empty, like "version" and "name" below: these are the members
  // UnmarshalExtensionManifest insists on, while the others may be missing.
  object.emplace_back("manifest_version", manifest.manifest_version);
  object.emplace_back("version", manifest.version);
  jf::AddNonEmpty(object, "version_name", manifest.version_name);
  object.emplace_back("name", manifest.name);
  jf::AddNonEmpty(object, "short_name", manifest.short_name);
  jf::AddNonEmpty(object, "description", manifest.description);
  jf::AddNonEmpty(object, "author", manifest.author);
  jf::AddNonEmpty(object, "homepage_url", manifest.homepage_url);
  if (!manifest.icons.empty()) {
    object.emplace_back("icons", jf::EncodeMap(manifest.icons, [](const std::string& path) {
                          return util::JsonValue(path);
                        }));
  }
  jf::AddNonEmpty(object, "update_url", manifest.update_url);
  if (!manifest.scripts.empty()) object.emplace_back("scripts", manifest.scripts);
  if (!manifest.modules.empty()) {
    object.emplace_back("modules", jf::EncodeMap(manifest.modules, [](const auto& module) {
                          return ToJSON(module);
                        }));
  }
  return util::JsonValue(std::move(object));
}

// Fills the record in place, so pass a fresh one: a member that is null leaves its field as it
// was, and old contents would show through.
util::Error FromJSON(const util::JsonValue& value, ExtensionManifestModule* module) {
  util::JsonObjectReader reader(value);
  reader.Read("optional", &module->optional);
  reader.ReadWith("permissions", &module->permissions, jf::DecodeStringList);
  reader.ReadWith("optional_permissions", &module->optional_permissions, jf::DecodeStringList);
  reader.Read("module_version", &module->module_version);
  return reader.error();
}

util::Error FromJSON(const util::JsonValue& value, ExtensionManifest* manifest) {
  util::JsonObjectReader reader(value);
  reader.Read("manifest_version", &manifest->manifest_version);
  reader.Read("version", &manifest->version);
  reader.Read("version_name", &manifest->version_name);
  reader.Read("name", &manifest->name);
  reader.Read("short_name", &manifest->short_name);
  reader.Read("description", &manifest->description);
  reader.Read("author", &manifest->author);
  reader.Read("homepage_url", &manifest->homepage_url);
  reader.ReadWith("icons", &manifest->icons, jf::DecodeStringMap);
  reader.Read("update_url", &manifest->update_url);
  reader.ReadWith("scripts", &manifest->scripts, jf::DecodeStringList);
  // Two levels of decoding: DecodeMap walks the table and hands each member to the module's own
  // FromJSON. The table is assigned only after every module has decoded, so an error in one of
  // them leaves `modules` untouched.
  reader.ReadWith("modules", &manifest->modules,
                  [](const util::JsonValue& member, util::StringMap<ExtensionManifestModule>* out) {
                    return jf::DecodeMap(
                        member, out, [](const util::JsonValue& item, ExtensionManifestModule* m) {
                          return FromJSON(item, m);
                        });
                  });
  return reader.error();
}

// The pointer only selects the overload and is never read, so callers may pass null. A member
// added to FromJSON has to be added here too, otherwise the scan skips it and the field silently
// keeps its default.
const util::JsonShape& JsonShapeOf(const ExtensionManifest*) {
  using util::JsonShape;
  // Built on the first call and shared afterwards; the language makes this initialization happen
  // once even when threads race for it.
  static const JsonShape shape = [] {
    const JsonShape text = JsonShape::String();
    const JsonShape text_list = JsonShape::List(text);
    const JsonShape module = JsonShape::Record({{"optional", JsonShape::Bool()},
                                                {"permissions", text_list},
                                                {"optional_permissions", text_list},
                                                {"module_version", text}});
    return JsonShape::Record({{"manifest_version", text},
                              {"version", text},
                              {"version_name", text},
                              {"name", text},
                              {"short_name", text},
                              {"description", text},
                              {"author", text},
                              {"homepage_url", text},
                              {"icons", JsonShape::Map(text)},
                              {"update_url", text},
                              {"scripts", text_list},
                              {"modules", JsonShape::Map(module)}});
  }();
  return shape;
}

util::Result<ExtensionManifest> UnmarshalExtensionManifest(std::string_view data) {
  ExtensionManifest manifest;
  // Syntax, member kinds and "manifest_version" are checked in here, so the tests below see a
  // fully decoded record of the expected version.
  if (util::Error err = jf::DecodeManifestDocument(data, kExtensionManifestVersion, &manifest)) {
    return err;
  }
  // An absent text and an empty one are treated alike. A document with "manifest_version" set to
  // "kuv-v1" and "version" to "1.0" but no "name" passes this line and fails on the next with
  // "missing extension name".
  if (manifest.version.empty()) return util::NewError("missing extension version");
  if (manifest.name.empty()) return util::NewError("missing extension name");
  return manifest;
}

util::Result<ExtensionManifest> ReadExtensionManifest(std::string_view directory) {
  const std::string path = util::JoinPath(directory, kExtensionManifestFile);
  util::Result<std::string> data = util::ReadFile(path);
  if (!data.ok()) {
    // A missing file gets its own short text in place of the system's error; other read failures
    // keep their cause behind the wrapping text.
    if (util::IsNotExist(data.error())) return util::NewError("file not found");
    return util::Wrap(data.error(), "failed to read file");
  }
  return UnmarshalExtensionManifest(*data);
}

}  // namespace kuv
