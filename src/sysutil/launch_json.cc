/*
 * Reads and saves the launcher's record without losing the members it does not understand. Text is
 * parsed to a JSON value and then to a LaunchJSON; saving goes the same way back and replaces the
 * whole file. The setters load the record, change one field and save it, so the other members have
 * to survive the round trip. That is why unfamiliar ones travel along in `unknown`.
 */
#include "sysutil/launch_json.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "util/file.h"
#include "util/path.h"
#include "util/strings.h"

namespace sysutil {
namespace {

// The file holds the account token: readable by the user alone.
constexpr mode_t kLaunchFileMode = 0600;

// Has to list the same keys that LaunchJSONFromValue reads. A key read there but absent here would
// also land in `unknown`, and on saving its old value would replace the one just set.
constexpr std::array<std::string_view, 8> kKnownKeys = {
    "id", "platform", "channel", "version", "location", "executable", "staging", "token"};

// ASCII case is ignored, so "Token" counts as "token" and is not kept among the unknown members.
bool IsKnownKey(std::string_view key) {
  return std::any_of(kKnownKeys.begin(), kKnownKeys.end(),
                     [&](std::string_view known) { return util::EqualFoldAscii(known, key); });
}

// A missing file is the one case that may start from an empty record.
util::Result<LaunchJSON> GetLaunchJSONOrEmpty(const LaunchConfig& config) {
  struct stat info {};
  const std::string path = LaunchJSONPath(config);
  // Any other stat failure, such as a denied folder, goes on to GetLaunchJSON and fails there, so
  // a setter does not start afresh over a file it could not see.
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return LaunchJSON{};
  return GetLaunchJSON(config);
}

}  // namespace

std::string LaunchJSONPath(const LaunchConfig& config) {
  return util::JoinPath(config.data_directory, kLaunchFileName);
}

util::JsonValue LaunchJSONToValue(const LaunchJSON& launch) {
  util::JsonValue::Object object;
  object.emplace_back("id", launch.id);
  auto add_text = [&](const char* key, const std::string& value) {
    if (!value.empty()) object.emplace_back(key, value);
  };
  add_text("platform", launch.platform);
  add_text("channel", launch.channel);
  add_text("version", launch.version);
  add_text("location", launch.location);
  add_text("executable", launch.executable);
  if (launch.staging) object.emplace_back("staging", true);
  add_text("token", launch.token);
  for (const util::JsonValue::Member& member : launch.unknown) {
    // A key repeated in the file is written once, with its last value, as readers take it.
    auto same = [&](const util::JsonValue::Member& m) { return m.first == member.first; };
    // Searches the known keys as well as the unknown ones added so far, comparing names exactly.
    // Unknown members x=1, y=2, x=3 come out as x=3, y=2: the first position with the last value.
    auto existing = std::find_if(object.begin(), object.end(), same);
    if (existing != object.end()) {
      existing->second = member.second;
    } else {
      object.push_back(member);
    }
  }
  return util::JsonValue(std::move(object));
}

util::Result<LaunchJSON> LaunchJSONFromValue(const util::JsonValue& value) {
  LaunchJSON launch;
  util::JsonObjectReader reader(value);
  reader.Read("id", &launch.id);
  reader.Read("platform", &launch.platform);
  reader.Read("channel", &launch.channel);
  reader.Read("version", &launch.version);
  reader.Read("location", &launch.location);
  reader.Read("executable", &launch.executable);
  reader.Read("staging", &launch.staging);
  reader.Read("token", &launch.token);
  // One check covers all the reads above, and comes before the unknown members are gathered.
  if (util::Error err = reader.error()) return err;
  if (value.is_object()) {
    for (const util::JsonValue::Member& member : value.AsObject()) {
      if (!IsKnownKey(member.first)) launch.unknown.push_back(member);
    }
  }
  return launch;
}

util::Result<LaunchJSON> GetLaunchJSON(const LaunchConfig& config) {
  const std::string path = LaunchJSONPath(config);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return util::Wrap(util::OSError("stat", path, errno), "launch configuration not found");
  }
  util::Result<std::string> content = util::ReadFile(path);
  if (!content.ok()) return util::Wrap(content.error(), "failed read launch configuration");
  util::Result<util::JsonValue> value = util::ParseJSON(*content);
  if (!value.ok()) return util::Wrap(value.error(), "failed parse launch configuration");
  util::Result<LaunchJSON> launch = LaunchJSONFromValue(*value);
  if (!launch.ok()) return util::Wrap(launch.error(), "failed parse launch configuration");
  return launch;
}

util::Result<std::string> GetLaunchID(const LaunchConfig& config) {
  util::Result<LaunchJSON> launch = GetLaunchJSON(config);
  if (!launch.ok()) return launch.error();
  if (launch->id.empty()) return util::NewError("launcher ID is empty");
  return std::move(launch->id);
}

util::Error SetLaunchID(std::string_view id, const LaunchConfig& config) {
  util::Result<LaunchJSON> launch = GetLaunchJSONOrEmpty(config);
  if (!launch.ok()) return launch.error();
  // An empty id is accepted here, but GetLaunchID will then refuse the record.
  launch->id = std::string(id);
  return SaveLaunchJSON(*launch, config);
}

util::Error SetLaunchToken(std::string_view token, const LaunchConfig& config) {
  util::Result<LaunchJSON> launch = GetLaunchJSONOrEmpty(config);
  if (!launch.ok()) return launch.error();
  launch->token = std::string(token);
  return SaveLaunchJSON(*launch, config);
}

util::Error SaveLaunchJSON(const LaunchJSON& launch, const LaunchConfig& config) {
  // Encoding is finished before the file is touched, so a record that cannot be encoded leaves the
  // old file as it was.
  util::Result<std::string> text = util::EncodeJSONIndent(LaunchJSONToValue(launch));
  if (!text.ok()) return util::Wrap(text.error(), "failed to marshal launch configuration");
  if (util::Error err = util::WriteFileAtomic(LaunchJSONPath(config), *text, kLaunchFileMode)) {
    return util::Wrap(err, "failed to marshal launch configuration");
  }
  return {};
}

}  // namespace sysutil
