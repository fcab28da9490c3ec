/*
 * Finds out which package tool, channel and version the product was installed with, and switches
 * the channel, all through the local agent. Each operation reads the lock file anew and makes a
 * client for that call alone, so nothing is kept in between and an agent that came back on another
 * port is found by the next call. As the package tool is not known beforehand, the tools are tried
 * in turn and the first one with a usable answer decides.
 */
#include "sysutil/launch_agent.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "sysutil/agent_client.h"
#include "sysutil/errors.h"
#include "sysutil/package_output.h"
#include "sysutil/repository.h"

namespace sysutil {
namespace {

// A default token never triggers, so operations that pass none end only with an answer, a failure
// or a time limit.
util::Result<AgentClient> Agent(const LaunchConfig& config, std::stop_token stop = {}) {
  util::Result<AgentClient> agent = AgentClient::FromLockFile(config.agent, std::move(stop));
  if (!agent.ok()) return util::Wrap(agent.error(), "failed to get agent url");
  return agent;
}

util::Result<AgentRepository> ReadAgentRepository(const AgentClient& agent, PackageTool tool) {
  util::Result<std::string> definition = agent.RepositoryGet(tool);
  if (!definition.ok()) return definition.error();
  return ReadRepository(tool, *definition);
}

// The repository of the first tool that has one; the last tool's failure otherwise.
util::Result<AgentRepository> ReadAnyRepository(const AgentClient& agent) {
  util::Error last;
  for (PackageTool tool : kPackageTools) {
    util::Result<AgentRepository> repository = ReadAgentRepository(agent, tool);
    if (repository.ok()) return repository;
    last = repository.error();
  }
  return util::Wrap(last, "failed to get repository");
}

util::Result<AgentPackageVersion> InfoVersion(const AgentClient& agent, PackageTool tool) {
  util::Result<AgentCommandResponse> info = agent.Info(tool);
  if (!info.ok()) return info.error();
  return ParsePackageVersion(tool, info->stdout_text);
}

util::Result<std::string> LatestVersion(const AgentClient& agent, PackageTool tool) {
  // The refresh must come before the info query: a package tool names its newest version from its
  // local cache, so asking first would give what was known at the last refresh.
  if (util::Result<AgentCommandResponse> update = agent.Update(tool); !update.ok()) {
    return util::Wrapf(update.error(), "failed to check update {} cache", ToolName(tool));
  }
  util::Result<AgentPackageVersion> version = InfoVersion(agent, tool);
  if (!version.ok()) return util::Wrap(version.error(), "failed to get version");
  return std::move(version->latest);
}

}  // namespace

util::Result<std::string> GetLaunchPlatform(const LaunchConfig& config, std::stop_token stop) {
  util::Result<AgentClient> agent = Agent(config, std::move(stop));
  if (!agent.ok()) return agent.error();
  // Success alone picks the tool; the output is not parsed. Where both tools answer, apt wins, and
  // when both fail only yum's error is reported.
  if (agent->Info(PackageTool::kApt).ok()) return std::string("linux-x64-apt");
  util::Result<AgentCommandResponse> yum = agent->Info(PackageTool::kYum);
  if (yum.ok()) return std::string("linux-x64-yum");
  return util::Wrap(yum.error(), "failed to get linux repository");
}

util::Result<bool> GetLaunchChannelStaging(const LaunchConfig& config, std::stop_token stop) {
  util::Result<AgentClient> agent = Agent(config, std::move(stop));
  if (!agent.ok()) return agent.error();
  util::Result<AgentRepository> repository = ReadAnyRepository(*agent);
  if (!repository.ok()) return repository.error();
  return repository->staging;
}

util::Result<std::string> GetLaunchChannelCurrent(const LaunchConfig& config,
                                                  std::stop_token stop) {
  util::Result<AgentClient> agent = Agent(config, std::move(stop));
  if (!agent.ok()) return agent.error();
  util::Result<AgentRepository> repository = ReadAnyRepository(*agent);
  if (!repository.ok()) return repository.error();
  return std::move(repository->channel);
}

util::Error SwitchLaunchChannel(const LaunchConfig& config, std::string_view channel) {
  // Checked before the agent is contacted, so a rejected name costs no request and never reaches
  // the rewritten definition.
  if (util::Error err = CheckChannelName(channel)) return err;
  util::Result<AgentClient> agent = Agent(config);
  if (!agent.ok()) return agent.error();
  for (PackageTool tool : kPackageTools) {
    util::Result<std::string> definition = agent->RepositoryGet(tool);
    // A tool whose definition cannot be fetched or read is passed over and its cause dropped. If
    // that happens to each of them, the caller sees only "repository not found".
    if (!definition.ok()) continue;
    util::Result<AgentRepository> current = ReadRepository(tool, *definition);
    if (!current.ok()) continue;
    // The staging flag just read is passed back in, so the switch changes the channel and keeps
    // the staging setting.
    util::Result<std::string> rewritten =
        RewriteRepository(tool, *definition, channel, current->staging);
    // The first tool with a readable repository is final: a failure to rewrite or store its
    // definition ends the call, and no other tool is tried.
    util::Error err = rewritten.ok() ? agent->RepositorySet(tool, *rewritten) : rewritten.error();
    if (err) return util::Wrapf(err, "failed to set {} repository", ToolName(tool));
    return {};
  }
  return ErrRepositoryNotFound();
}

util::Result<std::string> GetLaunchVersionCurrent(const LaunchConfig& config,
                                                  std::stop_token stop) {
  util::Result<AgentClient> agent = Agent(config, std::move(stop));
  if (!agent.ok()) return agent.error();
  util::Error last;
  for (PackageTool tool : kPackageTools) {
    util::Result<AgentPackageVersion> version = InfoVersion(*agent, tool);
    if (version.ok()) return std::move(version->current);
    // Overwritten by each failure, so only the error of the last tool tried is reported.
    last = version.error();
  }
  return util::Wrap(last, "failed to get package info");
}

util::Result<std::string> GetLaunchVersionLatest(const LaunchConfig& config) {
  util::Result<AgentClient> agent = Agent(config);
  if (!agent.ok()) return agent.error();
  for (PackageTool tool : kPackageTools) {
    // This first query only picks the tool. LatestVersion asks again after its refresh, and if
    // that fails, no other tool is tried.
    if (agent->Info(tool).ok()) return LatestVersion(*agent, tool);
  }
  return util::NewError("package not installed");
}

util::Result<std::string> GetLaunchVersionCheck(const LaunchConfig& config) {
  // Includes the cache refresh, so a check can take as long as the cache update limit allows.
  return GetLaunchVersionLatest(config);
}

util::Error ProcKillControl(const LaunchConfig& config) {
  // Works on a copy, so the shorter limits apply to this call and leave the caller's settings
  // alone.
  LaunchConfig within_start = config;
  within_start.agent.connect_timeout =
      std::min(config.agent.connect_timeout, config.agent.start_wait);
  // Each limit is capped, never raised: with a start_wait of 2 s, a timeout of 30 s becomes 2 s
  // and one of 1 s stays. The caps hold per request, and this call makes one.
  within_start.agent.timeout = std::min(config.agent.timeout, config.agent.start_wait);
  util::Result<AgentClient> agent = Agent(within_start);
  if (!agent.ok()) return agent.error();
  // Our own pid goes along because this process is itself a control process.
  util::Result<AgentCommandResponse> killed = agent->KillControl(::getpid());
  if (!killed.ok()) return util::Wrap(killed.error(), "failed to kill control application");
  return {};
}

}  // namespace sysutil
