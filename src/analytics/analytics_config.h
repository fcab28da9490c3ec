// The service's settings file "config.json": whether uploading is on.
#pragma once

#include <string>

#include "util/error.h"

namespace analytics {

inline constexpr char kConfigFileName[] = "config.json";

// Reads "enabled" from the file in `directory` (false when the key is missing).
// Failures: "file does not exist: ...", "failed to read file: ...", "invalid json: ...".
util::Result<bool> LoadConfig(const std::string& directory);

// Writes {"enabled": value} indented, replacing the file whole. Failures:
// "failed to marshal: ...", "failed to save analytics config: ...".
util::Error SaveConfig(const std::string& directory, bool enabled);

}  // namespace analytics
