// What the local agent tells about the installed product package, and the changes it
// makes for us. Every operation tries apt first and yum second; when both fail, the
// yum failure is the one reported. The queries given a stop token give up, failing, as
// soon as it is triggered.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "sysutil/launch_config.h"
#include "util/error.h"

namespace sysutil {

// "linux-x64-apt" or "linux-x64-yum", as the agent's info request succeeds for one.
util::Result<std::string> GetLaunchPlatform(const LaunchConfig& config, std::stop_token stop = {});
// Whether the configured product repository is the staging one.
util::Result<bool> GetLaunchChannelStaging(const LaunchConfig& config, std::stop_token stop = {});
// The configured release channel.
util::Result<std::string> GetLaunchChannelCurrent(const LaunchConfig& config,
                                                  std::stop_token stop = {});
// Points the product repository at `channel`, keeping its staging flag. The channel
// must be letters, digits, ".", "_" and "-"; anything else is refused before the agent
// is asked anything.
util::Error SwitchLaunchChannel(const LaunchConfig& config, std::string_view channel);
// The installed product version.
util::Result<std::string> GetLaunchVersionCurrent(const LaunchConfig& config,
                                                  std::stop_token stop = {});
// Refreshes the package cache, then the latest available product version.
util::Result<std::string> GetLaunchVersionLatest(const LaunchConfig& config);
// The name the version-check and update-start routes use for GetLaunchVersionLatest.
util::Result<std::string> GetLaunchVersionCheck(const LaunchConfig& config);
// Asks the agent to end other control processes than this one. Asked on the way to
// serving: an agent that has not answered within `start_wait` is given up.
util::Error ProcKillControl(const LaunchConfig& config);

}  // namespace sysutil
