// "launch.json" in the data directory: written by the product's launcher, read by this
// process, which sets only "id" and "token" and keeps everything else as it was.
#pragma once

#include <string>
#include <string_view>

#include "sysutil/launch_config.h"
#include "util/error.h"
#include "util/json.h"

namespace sysutil {

inline constexpr char kLaunchFileName[] = "launch.json";

struct LaunchJSON {
  std::string id;  // the launcher id
  std::string platform;
  std::string channel;
  std::string version;
  std::string location;  // where the product is installed
  std::string executable;
  bool staging = false;
  std::string token;  // the user's account token
  // Members written by a newer launcher that this record does not know; saved back
  // after the known keys so that updating the token never loses them.
  util::JsonValue::Object unknown;
};

// The path of "launch.json" for this configuration.
std::string LaunchJSONPath(const LaunchConfig& config);

// Failures: "launch configuration not found: <stat failure>", "failed read launch
// configuration: <cause>", "failed parse launch configuration: <cause>".
util::Result<LaunchJSON> GetLaunchJSON(const LaunchConfig& config);
// As GetLaunchJSON; an empty id fails with "launcher ID is empty".
util::Result<std::string> GetLaunchID(const LaunchConfig& config);
// Set one key and save. A missing file starts an empty record; a file that exists but
// cannot be read or parsed is an error and stays untouched.
util::Error SetLaunchID(std::string_view id, const LaunchConfig& config);
// As SetLaunchID; an empty token leaves "token" out of the file.
util::Error SetLaunchToken(std::string_view token, const LaunchConfig& config);

// Indented by four spaces, mode 0600 (the file holds the account token), replaced
// atomically. Failure: "failed to marshal launch configuration: <cause>".
util::Error SaveLaunchJSON(const LaunchJSON& launch, const LaunchConfig& config);

// The record as the file holds it: known keys in order, empty ones left out (but "id"),
// then the unknown members.
util::JsonValue LaunchJSONToValue(const LaunchJSON& launch);
util::Result<LaunchJSON> LaunchJSONFromValue(const util::JsonValue& value);

}  // namespace sysutil
