// The library manifest "library.json" in the data folder: every installed extension
// with its state, its last good manifest and its grants, and the module-wide grants of
// modules. Only the engine writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuv/records/extension_manifest.h"
#include "kuv/records/extension_state.h"
#include "kuv/records/module_state.h"
#include "kuv/records/permissions.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_shape.h"

namespace kuv {

inline constexpr std::string_view kLibraryManifestFile = "library.json";
inline constexpr std::string_view kLibraryManifestVersion = "lib-v1";

// One installed extension. Absent lists and tables are written as null, empty ones as
// [] and {}.
struct LibraryManifestExtension {
  ExtensionState state{};
  ExtensionManifest manifest{};
  std::optional<ToggleLibraryExtensionModules> modules{};
  std::optional<ToggleLibraryExtensionPermissionsAllModules> permissions{};

  friend bool operator==(const LibraryManifestExtension&,
                         const LibraryManifestExtension&) = default;
};

// One module with saved module-wide grants; only the state's id is used when reading.
struct LibraryManifestModule {
  ModuleState state{};
  std::optional<ToggleLibraryModulePermissions> permissions{};

  friend bool operator==(const LibraryManifestModule&, const LibraryManifestModule&) = default;
};

struct LibraryManifest {
  std::string manifest_version{};
  std::vector<LibraryManifestExtension> extensions{};
  std::vector<LibraryManifestModule> modules{};

  // Replaces the entry with the same state id in place, or appends the entry.
  void SetExtension(LibraryManifestExtension entry);
  // Removes the first entry with that id; an unknown id changes nothing.
  void RemoveExtension(std::string_view id);
  void SetModule(LibraryManifestModule entry);
  void RemoveModule(std::string_view id);

  friend bool operator==(const LibraryManifest&, const LibraryManifest&) = default;
};

// An empty "lib-v1" library.
LibraryManifest NewLibraryManifest();

util::JsonValue ToJSON(const LibraryManifest& library);
util::Error FromJSON(const util::JsonValue& value, LibraryManifest* library);
// What FromJSON reads of a document; everything else is skipped while scanning.
const util::JsonShape& JsonShapeOf(const LibraryManifest*);

// Reads "library.json" in `directory`; a missing file is an empty library.
util::Result<LibraryManifest> ReadLibraryManifest(std::string_view directory);
// Writes "library.json" in `directory` (which must exist), indented by four spaces.
// The file is replaced whole, so a crash or a full disk never leaves a truncated one.
util::Error WriteLibraryManifest(const LibraryManifest& library, std::string_view directory);

}  // namespace kuv
