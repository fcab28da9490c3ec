// Who the process is to the analytics service: a user named after the launcher id in
// "launch.json" (made and saved the first time it is missing) and the one session on
// which the whole process reports. Both carry what is known of the product's package
// (asked of the local agent once for both: launch_lookups.h), the machine and the
// process's settings; every lookup that fails is logged and only leaves its properties
// out.
#pragma once

#include <memory>

#include "analytics/analytics.h"
#include "control/config.h"
#include "sysutil/launch_config.h"
#include "sysutil/machine_info.h"
#include "sysutil/process.h"
#include "util/logger.h"

namespace control {

inline constexpr char kSessionID[] = "control.system.session";

// Where the machine facts come from; the defaults are the real ones.
struct MachineSources {
  sysutil::MachineIdFiles id_files;
  sysutil::ProcessOptions process;
};

// The machine id, then the machine information (kernel, host, processors).
void AnalyticsMachineProperties(analytics::Properties* properties, const MachineSources& sources,
                                util::Logger& logger);

// Identifies the user "launcher-<launcher id>"; `launch` holds the launch properties
// known so far.
std::shared_ptr<analytics::IAnalyticsUser> AnalyticsCreateUser(
    const Config& config, const sysutil::LaunchConfig& system, const MachineSources& sources,
    const analytics::Properties& launch, analytics::IAnalytics& service, util::Logger& logger);
// Opens the session "control.system.session" of `user`, with the same launch properties.
std::shared_ptr<analytics::IAnalyticsSession> AnalyticsCreateSession(
    const Config& config, const sysutil::LaunchConfig& system, const MachineSources& sources,
    const analytics::Properties& launch, analytics::IAnalyticsUser& user, util::Logger& logger);

}  // namespace control
