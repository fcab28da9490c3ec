// The HTTP client of the product's privileged local agent, which runs the package
// tools and ends processes for us. It announces itself through a lock file holding
// its port; the file's modification time marks the agent's start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "sysutil/launch_config.h"
#include "sysutil/package_tool.h"
#include "sysutil/web_request.h"
#include "util/error.h"

namespace sysutil {

// The state and output of a package or process command (carriage returns turned into
// line feeds).
struct AgentCommandResponse {
  bool done = false;
  std::string stdout_text;
  std::string stderr_text;
};

// A command the agent refused: the text is the agent's message; its output goes along.
class AgentCommandError : public util::ErrorNode {
 public:
  AgentCommandError(std::string message, std::string stdout_text, std::string stderr_text)
      : util::ErrorNode(std::move(message)),
        stdout_text_(std::move(stdout_text)),
        stderr_text_(std::move(stderr_text)) {}
  const std::string& stdout_text() const { return stdout_text_; }
  const std::string& stderr_text() const { return stderr_text_; }

 private:
  std::string stdout_text_;
  std::string stderr_text_;
};

// The agent's start: the lock file's modification time ("agent is not running: ...").
util::Result<std::chrono::system_clock::time_point> AgentGetStartupTime(
    const AgentSettings& settings);

class AgentClient {
 public:
  // Reads the lock file: "agent is not running: ..." when it cannot be read, "failed to
  // parse agent lockfile: ..." when it is not the expected JSON. Every request of the
  // client ends as soon as `stop` is triggered.
  static util::Result<AgentClient> FromLockFile(const AgentSettings& settings,
                                                std::stop_token stop = {});
  AgentClient(std::string base_url, AgentSettings settings, std::stop_token stop = {})
      : base_url_(std::move(base_url)), settings_(std::move(settings)), stop_(std::move(stop)) {}

  // "http://127.0.0.1:<port>"
  const std::string& base_url() const { return base_url_; }

  // Each failure reads "<tool> update failed: ...", "<tool> install start failed: ...",
  // and so on, around the agent's own answer.
  util::Result<AgentCommandResponse> Update(PackageTool tool) const;
  util::Result<AgentCommandResponse> InstallStart(PackageTool tool, std::string_view version) const;
  util::Result<AgentCommandResponse> InstallStatus(PackageTool tool) const;
  util::Result<AgentCommandResponse> Info(PackageTool tool) const;
  // The repository definition: source lines (apt) or repository file (yum).
  util::Result<std::string> RepositoryGet(PackageTool tool) const;
  util::Error RepositorySet(PackageTool tool, std::string_view repository) const;
  // Ends other control processes; `pid` (this process) is sent only when above 0.
  util::Result<AgentCommandResponse> KillControl(int64_t pid) const;
  // Ends the product's user-interface process so it restarts on the new version.
  util::Result<AgentCommandResponse> KillPlatform() const;

 private:
  util::Result<AgentCommandResponse> Command(std::string_view method, std::string_view path,
                                             const QueryValues& query,
                                             std::chrono::milliseconds timeout) const;
  RequestLimits Limits(std::chrono::milliseconds timeout) const;

  std::string base_url_;
  AgentSettings settings_;
  std::stop_token stop_;
};

}  // namespace sysutil
