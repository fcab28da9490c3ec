/*
 * Loads and saves the one setting of the analytics service as a small JSON object in the service's
 * folder. Both directions build the path the same way, and each failing step wraps its error with
 * a prefix that tells the steps apart.
 */
#include "analytics/analytics_config.h"

#include <sys/stat.h>

#include <cerrno>

#include "util/file.h"
#include "util/json.h"
#include "util/path.h"

namespace analytics {
namespace {

constexpr mode_t kFileMode = 0755;

std::string ConfigPath(const std::string& directory) {
  return util::JoinPath(directory, kConfigFileName);
}

}  // namespace

util::Result<bool> LoadConfig(const std::string& directory) {
  const std::string path = ConfigPath(directory);
  struct stat info {};
  // Only a missing file is reported here. Any other stat failure falls through to ReadFile, which
  // then reports its own error.
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    return util::Wrap(util::OSError("stat", path, ENOENT), "file does not exist");
  }
  util::Result<std::string> content = util::ReadFile(path);
  if (!content.ok()) return util::Wrap(content.error(), "failed to read file");
  util::Result<util::JsonValue> value = util::ParseJSON(*content);
  if (!value.ok()) return util::Wrap(value.error(), "invalid json");
  bool enabled = false;
  util::JsonObjectReader reader(*value);
  reader.Read("enabled", &enabled);
  if (util::Error err = reader.error()) return util::Wrap(err, "invalid json");
  return enabled;
}

util::Error SaveConfig(const std::string& directory, bool enabled) {
  util::Result<std::string> text =
      util::EncodeJSONIndent(util::JsonValue(util::JsonValue::Object{{"enabled", enabled}}));
  if (!text.ok()) return util::Wrap(text.error(), "failed to marshal");
  // The write goes through a temporary copy in the same folder, so the caller must keep passes
  // over that folder away meanwhile.
  if (util::Error err = util::WriteFileAtomic(ConfigPath(directory), *text, kFileMode)) {
    return util::Wrap(err, "failed to save analytics config");
  }
  return {};
}

}  // namespace analytics
