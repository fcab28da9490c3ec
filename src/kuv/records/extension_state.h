// The persisted state of one installed extension, kept in "library.json" and handed
// to clients as it is.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/json.h"
#include "util/json_shape.h"

namespace kuv {

struct ExtensionState {
  std::string id{};
  // The folder holding "manifest.json" and the scripts.
  std::string path{};
  // The package signer's RSA public key as PEM text; empty for unsigned packages.
  std::string public_key{};
  bool enabled = false;
  // The last lifecycle step left an error; its text is not kept.
  bool has_error = false;
  // Installed in place: the folder is not removed on uninstall.
  bool path_external = false;
  // Seconds since the Unix epoch; 0 for never.
  int64_t last_update_check = 0;
  // The newest version the last successful update check found.
  std::string last_update_version{};
  // Seconds since the Unix epoch.
  int64_t time_installed = 0;
  // Bytes.
  int64_t installed_size = 0;

  friend bool operator==(const ExtensionState&, const ExtensionState&) = default;
};

util::JsonValue ToJSON(const ExtensionState& state);
util::Error FromJSON(const util::JsonValue& value, ExtensionState* state);
const util::JsonShape& JsonShapeOf(const ExtensionState*);

}  // namespace kuv
