// What the package tools print, as the agent passes it on: installed and available
// versions, and the progress of an install.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sysutil/package_tool.h"
#include "util/error.h"

namespace sysutil {

struct AgentPackageVersion {
  std::string current;  // installed
  std::string latest;   // latest available
};

struct AgentInstallStatus {
  std::string log;
  int64_t current = 0;
  int64_t total = 0;
  bool done = false;
};

// From the output of the agent's info request: apt's "Installed:" and "Candidate:"
// lines, or the highest "Version" before and after yum's "Available Packages".
util::Result<AgentPackageVersion> ParsePackageVersion(PackageTool tool, std::string_view output);

// Progress from an install's output so far: apt's last "NN%" line (of 100), yum's last
// "n/m" at a line end. Without one it is all or nothing, as `done` says.
AgentInstallStatus ParseInstallStatus(PackageTool tool, std::string_view output, bool done);

}  // namespace sysutil
