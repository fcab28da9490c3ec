/*
 * Starts a package install through the local agent, reports its progress and, once it is finished,
 * has the agent kill the platform. The start records the agent's startup time; a status call that
 * sees a later one sets the done flag, which the restart request requires. A caller therefore has
 * to ask for the status until it is done before restarting. Both calls hold the mutex while they
 * talk to the agent, so concurrent callers wait for each other.
 */
#include "sysutil/update_command.h"

#include "sysutil/agent_client.h"
#include "sysutil/package_output.h"
#include "util/excerpt.h"
#include "util/json.h"

namespace sysutil {
namespace {

// Totals reported until the first progress reply has been parsed.
constexpr int64_t kAptStartTotal = 100;
constexpr int64_t kYumStartTotal = 2;

bool IsVersionCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(".:+~_-").find(c) != std::string_view::npos;
}

}  // namespace

UpdateCommand::UpdateCommand(AgentSettings agent, std::string version, bool apt,
                             std::chrono::system_clock::time_point started)
    : agent_(std::move(agent)),
      version_(std::move(version)),
      apt_(apt),
      started_(started),
      total_(apt ? kAptStartTotal : kYumStartTotal) {}

// Reads the guarded fields without locking: the caller must already hold `mu_`, which cannot be
// locked twice by one thread.
UpdateStatus UpdateCommand::LastKnown(bool done) const {
  return UpdateStatus{version_, current_, total_, log_, done};
}

util::Result<UpdateStatus> UpdateCommand::GetLaunchUpdateStatus() {
  const std::lock_guard lock(mu_);
  // Once done, the agent is no longer asked, so a later outage cannot turn the answer back.
  if (done_) return LastKnown(true);
  util::Result<std::chrono::system_clock::time_point> startup = AgentGetStartupTime(agent_);
  if (!startup.ok()) return LastKnown(false);  // the agent is restarting
  util::Result<AgentClient> agent = AgentClient::FromLockFile(agent_);
  if (!agent.ok()) return util::Wrap(agent.error(), "failed to get agent url");
  // The comparison is strict because an equal time means the same agent run is still going.
  if (*startup > started_) {
    done_ = true;
    return LastKnown(true);
  }
  const PackageTool tool = apt_ ? PackageTool::kApt : PackageTool::kYum;
  util::Result<AgentCommandResponse> reply = agent->InstallStatus(tool);
  if (!reply.ok()) return util::Wrap(reply.error(), "failed to get update status");
  const AgentInstallStatus progress = ParseInstallStatus(tool, reply->stdout_text, reply->done);
  // Stored so that a later call made while the agent is away can repeat them.
  log_ = progress.log;
  current_ = progress.current;
  total_ = progress.total;
  // Only a restarted agent marks the command done; the reply's flag is passed on.
  return LastKnown(progress.done);
}

util::Error UpdateCommand::LaunchUpdateRestart() {
  const std::lock_guard lock(mu_);
  // Only a status call sets `done_`, so a restarted agent alone is not enough to pass here.
  if (!done_) return util::NewError("update is not yet finished");
  util::Result<AgentClient> agent = AgentClient::FromLockFile(agent_);
  if (!agent.ok()) return util::Wrap(agent.error(), "failed to get agent url");
  util::Result<AgentCommandResponse> killed = agent->KillPlatform();
  if (!killed.ok()) return util::Wrap(killed.error(), "failed to kill platform");
  return {};
}

util::Error CheckVersionText(std::string_view version) {
  for (char c : version) {
    if (!IsVersionCharacter(c)) {
      return util::NewError("invalid version " + util::Quote(util::Excerpt(version)) +
                            ": only letters, digits and \".:+~_-\" are allowed");
    }
  }
  return {};
}

util::Result<std::shared_ptr<UpdateCommand>> LaunchUpdateStart(const LaunchConfig& config,
                                                               std::string_view version) {
  if (util::Error err = CheckVersionText(version)) return err;
  util::Result<AgentClient> agent = AgentClient::FromLockFile(config.agent);
  if (!agent.ok()) return util::Wrap(agent.error(), "failed to get agent url");
  // Read before the install is requested: taken afterwards, it could already be the restarted
  // agent's time, and no later startup would then mark the update done.
  util::Result<std::chrono::system_clock::time_point> started = AgentGetStartupTime(config.agent);
  if (!started.ok()) return util::Wrap(started.error(), "failed to get agent startup time");
  bool apt = true;
  // Any failure with apt leads to the yum attempt, and only yum's error is reported. `apt`
  // remembers which tool the status calls must ask about.
  if (!agent->InstallStart(PackageTool::kApt, version).ok()) {
    util::Result<AgentCommandResponse> yum = agent->InstallStart(PackageTool::kYum, version);
    if (!yum.ok()) return util::Wrap(yum.error(), "failed to start update");
    apt = false;
  }
  return std::make_shared<UpdateCommand>(config.agent, std::string(version), apt, *started);
}

}  // namespace sysutil
