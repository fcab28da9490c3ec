// What the local agent tells about the installed product package, and the changes it
// makes for us. Every operation tries apt first and yum second; when both fail, the
// yum failure is the one reported.
#pragma once

#include <string>
#include <string_view>

#include "sysutil/launch_config.h"
#include "util/error.h"

namespace sysutil {

// "linux-x64-apt" or "linux-x64-yum", as the agent's info request succeeds for one.
util::Result<std::string> GetLaunchPlatform(const LaunchConfig& config);
// Whether the configured product repository is the staging one.
util::Result<bool> GetLaunchChannelStaging(const LaunchConfig& config);
// The configured release channel.
util::Result<std::string> GetLaunchChannelCurrent(const LaunchConfig& config);
// Points the product repository at `channel`, keeping its staging flag. The channel
// must be letters, digits, ".", "_" and "-"; anything else is refused before the agent
// is asked anything.
util::Error SwitchLaunchChannel(const LaunchConfig& config, std::string_view channel);
// The installed product version.
util::Result<std::string> GetLaunchVersionCurrent(const LaunchConfig& config);
// Refreshes the package cache, then the latest available product version.
util::Result<std::string> GetLaunchVersionLatest(const LaunchConfig& config);
// The name the version-check and update-start routes use for GetLaunchVersionLatest.
util::Result<std::string> GetLaunchVersionCheck(const LaunchConfig& config);
// Asks the agent to end other control processes than this one.
util::Error ProcKillControl(const LaunchConfig& config);

}  // namespace sysutil
