// An extension's "manifest.json": what the extension is, which scripts it runs and
// which modules and permissions it asks for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/json_shape.h"
#include "util/string_map.h"

namespace kuv {

inline constexpr std::string_view kExtensionManifestFile = "manifest.json";
inline constexpr std::string_view kExtensionManifestVersion = "kuv-v1";

// One module an extension asks for.
struct ExtensionManifestModule {
  // Loaded only once the user has loaded it.
  bool optional = false;
  // Patterns of the permissions the extension needs.
  std::vector<std::string> permissions{};
  // Patterns of the permissions the user may grant.
  std::vector<std::string> optional_permissions{};
  // The module version the extension was written for.
  std::string module_version{};

  friend bool operator==(const ExtensionManifestModule&, const ExtensionManifestModule&) = default;
};

struct ExtensionManifest {
  std::string manifest_version{};
  std::string version{};
  std::string version_name{};
  std::string name{};
  std::string short_name{};
  std::string description{};
  std::string author{};
  std::string homepage_url{};
  // Icon key to the path of its image inside the extension.
  util::StringMap<std::string> icons{};
  // The update manifest's address; empty means the store's update list.
  std::string update_url{};
  // Script files relative to the extension's folder, in load order.
  std::vector<std::string> scripts{};
  util::StringMap<ExtensionManifestModule> modules{};

  // The module is asked for and one of its required patterns covers the permission.
  bool IsPermissionRequired(std::string_view module_id, std::string_view permission) const;
  // Likewise over the optional patterns.
  bool IsPermissionOptional(std::string_view module_id, std::string_view permission) const;
  // Required or optional.
  bool HasPermission(std::string_view module_id, std::string_view permission) const;
  // The module's entry, or null when the manifest does not ask for it.
  const ExtensionManifestModule* FindModule(std::string_view module_id) const;

  friend bool operator==(const ExtensionManifest&, const ExtensionManifest&) = default;
};

util::JsonValue ToJSON(const ExtensionManifestModule& module);
util::JsonValue ToJSON(const ExtensionManifest& manifest);
// Decodes without validating (library entries keep what was read).
util::Error FromJSON(const util::JsonValue& value, ExtensionManifestModule* module);
util::Error FromJSON(const util::JsonValue& value, ExtensionManifest* manifest);
// What FromJSON reads of a document; everything else is skipped while scanning.
const util::JsonShape& JsonShapeOf(const ExtensionManifest*);

// Decodes and validates the bytes of a "manifest.json".
util::Result<ExtensionManifest> UnmarshalExtensionManifest(std::string_view data);
// Reads and validates "manifest.json" in `directory`.
util::Result<ExtensionManifest> ReadExtensionManifest(std::string_view directory);

}  // namespace kuv
