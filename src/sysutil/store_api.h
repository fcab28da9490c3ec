// The store's web API: which base address to use, and the product's launch channels.
#pragma once

#include <string>
#include <vector>

#include "sysutil/launch_config.h"
#include "util/error.h"

namespace sysutil {

// The staging base address in development or when the agent reports the staging
// repository, else the production one. Needs the agent in both cases: "failed to get
// staging mode: ...".
util::Result<std::string> GetWebAPI(const LaunchConfig& config);

// The release channels the store offers for this machine's package platform.
util::Result<std::vector<std::string>> LaunchWebChannelList(const LaunchConfig& config);
// The store's default release channel for this machine's package platform.
util::Result<std::string> LaunchWebChannelDefault(const LaunchConfig& config);

// The names under which the launch routes ask the two questions above.
util::Result<std::vector<std::string>> GetLaunchChannelList(const LaunchConfig& config);
util::Result<std::string> GetLaunchChannelDefault(const LaunchConfig& config);

}  // namespace sysutil
