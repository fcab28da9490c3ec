// A module's description of itself: its version, names and the permissions it
// declares. The built-in modules compile theirs in; no file is ever read.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"
#include "util/string_map.h"

namespace kuv {

inline constexpr std::string_view kModuleManifestVersion = "mod-v1";

struct ModuleManifestPermission {
  std::string description{};
  // A revokable permission is granted only while it is granted module-wide; any other
  // one is granted to every extension that asks for it.
  bool revokable = false;
  std::string interface_grant{};
  std::string interface_revoke{};

  friend bool operator==(const ModuleManifestPermission&,
                         const ModuleManifestPermission&) = default;
};

struct ModuleManifest {
  std::string manifest_version{};
  std::string version{};
  std::string version_name{};
  std::string name{};
  std::string description{};
  std::string author{};
  std::string homepage_url{};
  std::string update_url{};
  std::string entry{};
  util::StringMap<ModuleManifestPermission> permissions{};
  std::string interface_install{};
  std::string interface_uninstall{};

  // The module declares the permission (exact, case-sensitive).
  bool HasPermission(std::string_view permission) const;
  // Declared and not revokable.
  bool IsPermissionRequired(std::string_view permission) const;
  // Declared and revokable.
  bool IsPermissionRevokable(std::string_view permission) const;

  friend bool operator==(const ModuleManifest&, const ModuleManifest&) = default;
};

util::JsonValue ToJSON(const ModuleManifestPermission& permission);
util::JsonValue ToJSON(const ModuleManifest& manifest);

}  // namespace kuv
