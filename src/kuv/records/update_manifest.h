// The update manifest that the store's update list (or an extension's own update
// address) answers with, and the available updates handed to callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/json_shape.h"

namespace kuv {

struct UpdateManifestDownload {
  std::string platform{};
  std::string download_url{};

  friend bool operator==(const UpdateManifestDownload&, const UpdateManifestDownload&) = default;
};

// One version of an extension, the first of a list being the latest.
struct UpdateManifestExtension {
  std::string version{};
  std::string version_name{};
  std::vector<UpdateManifestDownload> downloads{};

  friend bool operator==(const UpdateManifestExtension&, const UpdateManifestExtension&) = default;
};

// The versions of one extension; `count` is the number the server holds, which may
// exceed the listed page.
struct UpdateManifestExtensions {
  std::string id{};
  int64_t count = 0;
  std::vector<UpdateManifestExtension> updates{};

  friend bool operator==(const UpdateManifestExtensions&,
                         const UpdateManifestExtensions&) = default;
};

struct UpdateManifestModule {
  std::string version{};
  std::vector<UpdateManifestDownload> downloads{};

  friend bool operator==(const UpdateManifestModule&, const UpdateManifestModule&) = default;
};

struct UpdateManifestModules {
  std::string id{};
  int64_t count = 0;
  std::vector<UpdateManifestModule> updates{};

  friend bool operator==(const UpdateManifestModules&, const UpdateManifestModules&) = default;
};

struct UpdateManifest {
  std::string manifest_version{};
  std::vector<UpdateManifestExtensions> extensions{};
  std::vector<UpdateManifestModules> modules{};

  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

// One available update.
struct ExtensionUpdate {
  std::string version{};
  std::string version_name{};

  friend bool operator==(const ExtensionUpdate&, const ExtensionUpdate&) = default;
};

struct ModuleUpdate {
  std::string version{};
  std::string version_name{};

  friend bool operator==(const ModuleUpdate&, const ModuleUpdate&) = default;
};

// How many of an extension entry's updates a decode keeps, given the entry's id, its
// index and the number of entries; the updates past that many are still decoded and
// checked, but not held.
using UpdatesToKeep = std::function<size_t(std::string_view id, size_t index, size_t entries)>;

// Without `keep`, every update is kept.
util::Error FromJSON(const util::JsonValue& value, UpdateManifest* manifest,
                     const UpdatesToKeep& keep = {});
// What FromJSON reads of a document; everything else is skipped while scanning.
const util::JsonShape& JsonShapeOf(const UpdateManifest*);
util::JsonValue ToJSON(const ExtensionUpdate& update);
util::JsonValue ToJSON(const ModuleUpdate& update);

}  // namespace kuv
