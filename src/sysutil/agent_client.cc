/*
 * Turns typed calls into HTTP requests to the local agent, and its JSON answers into results. A
 * client is made from the lock file, which supplies the port, and keeps its own copy of the
 * settings and the stop token that its requests share. Package and process calls go through one
 * routine that tells a finished command from a refusal and from a transport or parse failure. The
 * repository calls use a parsing helper instead, as their answers are not command output. The
 * public calls then put what they were attempting in front of the error.
 */
#include "sysutil/agent_client.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "util/file.h"
#include "util/json.h"

namespace sysutil {
namespace {

// Each carriage return becomes a line feed of its own and the length stays the same, so "a\r\nb"
// comes out as "a\n\nb", with an empty line between the two.
std::string WithLineFeeds(std::string text) {
  for (char& c : text) {
    if (c == '\r') c = '\n';
  }
  return text;
}

// The prefix must bring its own trailing slash, since only the hyphen is added here: "/v1/pkg/"
// with a tool named "apt" and the operation "info" gives "/v1/pkg/apt-info".
std::string ToolPath(std::string_view prefix, PackageTool tool, std::string_view operation) {
  return std::string(prefix) + std::string(ToolName(tool)) + "-" + std::string(operation);
}

}  // namespace

util::Result<std::chrono::system_clock::time_point> AgentGetStartupTime(
    const AgentSettings& settings) {
  struct stat info {};
  // Only the file is looked at and no request is sent, so a time returned from here does not prove
  // that the agent answers.
  if (::stat(settings.lock_file.c_str(), &info) != 0) {
    return util::Wrap(util::OSError("stat", settings.lock_file, errno), "agent is not running");
  }
  // The sum is in nanoseconds, and the cast below cuts it to the system clock's tick: with
  // microsecond ticks, 5 s and 1,999 ns become 5,000,001 microseconds.
  const auto since_epoch =
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

util::Result<AgentClient> AgentClient::FromLockFile(const AgentSettings& settings,
                                                    std::stop_token stop) {
  util::Result<std::string> content = util::ReadFile(settings.lock_file);
  if (!content.ok()) return util::Wrap(content.error(), "agent is not running");
  util::Result<util::JsonValue> value = util::ParseJSON(*content);
  if (!value.ok()) return util::Wrap(value.error(), "failed to parse agent lockfile");
  std::string ip;
  int port = 0;
  int64_t pid = 0;
  // The reader is asked for its error once, after the last read, so a single check stands for all
  // three fields.
  util::JsonObjectReader reader(*value);
  reader.Read("ip", &ip);
  reader.Read("port", &port);
  reader.Read("pid", &pid);
  if (util::Error err = reader.error()) return util::Wrap(err, "failed to parse agent lockfile");
  // The agent only ever listens on the loopback address, whatever "ip" says.
  return AgentClient("http://127.0.0.1:" + std::to_string(port), settings, std::move(stop));
}

RequestLimits AgentClient::Limits(std::chrono::milliseconds timeout) const {
  // The connect timeout is the same for every request of the client; only the second limit differs
  // from call to call.
  return RequestLimits{settings_.connect_timeout, timeout};
}

util::Result<AgentCommandResponse> AgentClient::Command(std::string_view method,
                                                        std::string_view path,
                                                        const QueryValues& query,
                                                        std::chrono::milliseconds timeout) const {
  // The null argument is the request body: commands carry their parameters in the query alone. A
  // transport failure goes back as it is, and the public callers add the context.
  util::Result<util::HttpResponse> response =
      WebRequest(method, base_url_ + std::string(path), query, nullptr, Limits(timeout), stop_);
  if (!response.ok()) return response.error();
  // Parsed before the status is looked at, because a success and a refusal are both expected to be
  // JSON. A parse failure is reported in the branches below, each with its own prefix.
  util::Result<util::JsonValue> value = util::ParseJSON(response->body);
  // Exactly 200 counts as success; any other status, 201 included, is read as a refusal.
  if (response->status == 200) {
    AgentCommandResponse command;
    // Holds the parse error if there was one. The reader's error takes its place only when there
    // is a value to read, so the one check below covers both.
    util::Error err = value.error();
    if (value.ok()) {
      util::JsonObjectReader reader(*value);
      reader.Read("done", &command.done);
      reader.Read("stdout", &command.stdout_text);
      reader.Read("stderr", &command.stderr_text);
      err = reader.error();
    }
    if (err) return util::Wrap(err, "failed to parse command response");
    command.stdout_text = WithLineFeeds(std::move(command.stdout_text));
    command.stderr_text = WithLineFeeds(std::move(command.stderr_text));
    return command;
  }
  std::string message, stdout_text, stderr_text;
  util::Error err = value.error();
  if (value.ok()) {
    util::JsonObjectReader reader(*value);
    reader.Read("message", &message);
    reader.Read("stdout", &stdout_text);
    reader.Read("stderr", &stderr_text);
    err = reader.error();
  }
  // A refusal whose body cannot be read ends here as a parse failure, so callers get an
  // AgentCommandError only when the agent's answer was understood.
  if (err) return util::Wrap(err, "failed to parse error");
  // The node keeps both outputs apart from the message, so a caller that finds this type in the
  // error can still show what the tool printed before it failed.
  return util::Error(std::make_shared<AgentCommandError>(std::move(message),
                                                         WithLineFeeds(std::move(stdout_text)),
                                                         WithLineFeeds(std::move(stderr_text))));
}

util::Result<AgentCommandResponse> AgentClient::Update(PackageTool tool) const {
  auto result =
      Command("POST", ToolPath("/v1/pkg/", tool, "update"), {}, settings_.cache_update_timeout);
  if (!result.ok()) return util::Wrapf(result.error(), "{} update failed", ToolName(tool));
  return result;
}

util::Result<AgentCommandResponse> AgentClient::InstallStart(PackageTool tool,
                                                             std::string_view version) const {
  auto result = Command("POST", ToolPath("/v1/pkg/", tool, "install-start"),
                        {{"version", std::string(version)}}, settings_.timeout);
  if (!result.ok()) return util::Wrapf(result.error(), "{} install start failed", ToolName(tool));
  return result;
}

util::Result<AgentCommandResponse> AgentClient::InstallStatus(PackageTool tool) const {
  auto result = Command("GET", ToolPath("/v1/pkg/", tool, "install-status"), {}, settings_.timeout);
  if (!result.ok()) return util::Wrapf(result.error(), "{} install status failed", ToolName(tool));
  return result;
}

util::Result<AgentCommandResponse> AgentClient::Info(PackageTool tool) const {
  auto result = Command("GET", ToolPath("/v1/pkg/", tool, "info"), {}, settings_.timeout);
  if (!result.ok()) return util::Wrapf(result.error(), "{} info failed", ToolName(tool));
  return result;
}

util::Result<std::string> AgentClient::RepositoryGet(PackageTool tool) const {
  std::string repository;
  util::Error err = WebRequestParse(
      "GET", base_url_ + ToolPath("/v1/pkg/", tool, "repository-get"), {}, nullptr,
      [&](const util::JsonValue& value) {
        util::JsonObjectReader reader(value);
        reader.Read("repository", &repository);
        return reader.error();
      },
      Limits(settings_.timeout), stop_);
  if (err) return util::Wrapf(err, "failed to get {} repository", ToolName(tool));
  return repository;
}

util::Error AgentClient::RepositorySet(PackageTool tool, std::string_view repository) const {
  const util::JsonValue body(util::JsonValue::Object{{"repository", std::string(repository)}});
  util::Error err = WebRequestParse("GET", base_url_ + ToolPath("/v1/pkg/", tool, "repository-set"),
                                    {}, &body, nullptr, Limits(settings_.timeout), stop_);
  if (err) return util::Wrapf(err, "failed to set {} repository", ToolName(tool));
  return {};
}

util::Result<AgentCommandResponse> AgentClient::KillControl(int64_t pid) const {
  QueryValues query;
  if (pid > 0) query["pid"] = std::to_string(pid);
  auto result = Command("POST", "/v1/proc/kill-control", query, settings_.timeout);
  if (!result.ok()) return util::Wrap(result.error(), "failed to kill control application");
  return result;
}

util::Result<AgentCommandResponse> AgentClient::KillPlatform() const {
  auto result = Command("POST", "/v1/proc/kill-platform", {}, settings_.timeout);
  if (!result.ok()) return util::Wrap(result.error(), "failed to kill platform");
  return result;
}

}  // namespace sysutil
