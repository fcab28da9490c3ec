// One package update of the product, run by the local agent. An update restarts the
// agent, so the update is known to be finished once the agent's lock file is newer
// than it was when the update began.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sysutil/launch_config.h"
#include "util/error.h"

namespace sysutil {

struct UpdateStatus {
  std::string version;
  int64_t current = 0;
  int64_t total = 0;
  std::string log;
  bool done = false;
};

class UpdateCommand {
 public:
  UpdateCommand(AgentSettings agent, std::string version, bool apt,
                std::chrono::system_clock::time_point started);
  UpdateCommand(const UpdateCommand&) = delete;
  UpdateCommand& operator=(const UpdateCommand&) = delete;

  // The progress so far. While the agent restarts the last known progress comes back
  // as not done; once the agent has restarted the update is done for good.
  util::Result<UpdateStatus> GetLaunchUpdateStatus();
  // Restarts the product's user-interface process on the new version; "update is not
  // yet finished" (and nothing sent) before the update is done.
  util::Error LaunchUpdateRestart();

  const std::string& version() const { return version_; }
  bool apt() const { return apt_; }

 private:
  UpdateStatus LastKnown(bool done) const;

  const AgentSettings agent_;
  const std::string version_;
  const bool apt_;
  const std::chrono::system_clock::time_point started_;

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;
  std::string log_;
  int64_t current_ = 0;
  int64_t total_ = 0;
  bool done_ = false;
};

// Starts installing `version` through apt, else yum. The version must be letters,
// digits and ".:+~_-"; anything else is refused before the agent is asked.
util::Result<std::shared_ptr<UpdateCommand>> LaunchUpdateStart(const LaunchConfig& config,
                                                               std::string_view version);

// Versions as package tools write them: letters, digits and ".:+~_-".
util::Error CheckVersionText(std::string_view version);

}  // namespace sysutil
