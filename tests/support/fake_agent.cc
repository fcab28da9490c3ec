/*
 * Plays an HTTP agent for tests, backed by a lock file and scripted package tool state. The
 * constructor writes the server's address, port and process id to the lock file and registers the
 * routes. A package request then goes from the server's handler to Answer, which picks the apt or
 * yum state, cuts the operation out of the path and builds the reply. Tests change and read the
 * same state through SetTool, Tool and RepositoryWrites; these share a mutex with Answer because
 * handlers run on the server's threads.
 */
#include "support/fake_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "util/json.h"

namespace testsupport {
namespace {

// An encoding failure becomes an exception. Inside a handler the server turns it into a 500
// carrying the message; in the constructor it reaches the test.
std::string Encode(const util::JsonValue& value) {
  util::Result<std::string> text = util::EncodeJSON(value);
  if (!text.ok()) throw std::runtime_error(text.error().Message());
  return *text;
}

Reply CommandReply(const std::string& stdout_text, bool done) {
  return Reply::Json(200, Encode(util::JsonValue::Object{
                              {"done", done}, {"stdout", stdout_text}, {"stderr", ""}}));
}

Reply ToolMissing(sysutil::PackageTool tool) {
  const std::string name(sysutil::ToolName(tool));
  return Reply::Json(500, Encode(util::JsonValue::Object{
                              {"message", name + ": command not found"},
                              {"stdout", ""},
                              {"stderr", "exec: \"" + name + "\": executable file not found"}}));
}

}  // namespace

FakeAgent::FakeAgent(const std::string& folder) : lock_file_(folder + "/agent-lock.json") {
  // server_ is constructed before this body runs, so port() already gives the port the system
  // picked.
  WriteLockFile(Encode(util::JsonValue::Object{
      {"ip", "127.0.0.1"}, {"port", server_.port()}, {"pid", static_cast<int>(::getpid())}}));
  for (sysutil::PackageTool tool : sysutil::kPackageTools) Route(tool);
  server_.Handle("POST", "/v1/proc/kill-control", Reply::Json(200, R"({"done":true})"));
  server_.Handle("POST", "/v1/proc/kill-platform", Reply::Json(200, R"({"done":true})"));
}

void FakeAgent::Route(sysutil::PackageTool tool) {
  // The dash closes the prefix and Answer cuts after it: a tool named "apt" gets
  // "/v1/pkg/apt-update".
  const std::string prefix = "/v1/pkg/" + std::string(sysutil::ToolName(tool)) + "-";
  // The handler keeps a bare pointer to this agent, so the agent must stay at one address while
  // the server runs.
  const auto answer = [this, tool](const RecordedRequest& request) {
    return Answer(tool, request);
  };
  server_.Handle("POST", prefix + "update", answer);
  server_.Handle("POST", prefix + "install-start", answer);
  server_.Handle("GET", prefix + "install-status", answer);
  server_.Handle("GET", prefix + "info", answer);
  server_.Handle("GET", prefix + "repository-get", answer);
  server_.Handle("GET", prefix + "repository-set", answer);
}

Reply FakeAgent::Answer(sysutil::PackageTool tool, const RecordedRequest& request) {
  const std::lock_guard lock(mu_);
  FakePackageTool& state = tool == sysutil::PackageTool::kApt ? apt_ : yum_;
  if (!state.present) return ToolMissing(tool);
  // Takes what follows the first dash, so "/v1/pkg/apt-install-start" gives "install-start". A
  // dash in a tool's name would break the split.
  const std::string operation = request.path.substr(request.path.find('-') + 1);
  if (operation == "update") return CommandReply(state.update_stdout, true);
  // Starting an install changes no state. Progress shows up through install-status, whose output
  // and done flag the test sets with SetTool.
  if (operation == "install-start") return CommandReply("", false);
  if (operation == "install-status") return CommandReply(state.install_stdout, state.install_done);
  if (operation == "info") return CommandReply(state.info_stdout, true);
  if (operation == "repository-get") {
    return Reply::Json(200, Encode(util::JsonValue::Object{{"repository", state.repository}}));
  }
  // repository-set: a GET whose body holds the new definition.
  util::Result<util::JsonValue> body = util::ParseJSON(request.body);
  const util::JsonValue* repository = body.ok() ? body->Find("repository") : nullptr;
  // A body that does not parse, or whose "repository" is absent or not a string, gets a 400 and
  // leaves both the state and the write log unchanged.
  if (repository == nullptr || !repository->is_string()) {
    return Reply::Json(400, R"({"message":"invalid repository body"})");
  }
  // The stored text is what a later repository-get returns; the log below it also keeps repeated
  // writes of the same text, in order.
  state.repository = repository->AsString();
  (tool == sysutil::PackageTool::kApt ? apt_writes_ : yum_writes_).push_back(state.repository);
  return Reply::Json(200, "{}");
}

sysutil::AgentSettings FakeAgent::Settings() const {
  sysutil::AgentSettings settings;
  settings.lock_file = lock_file_;
  settings.connect_timeout = std::chrono::milliseconds(2'000);
  settings.timeout = std::chrono::milliseconds(5'000);
  settings.cache_update_timeout = std::chrono::milliseconds(5'000);
  return settings;
}

sysutil::LaunchConfig FakeAgent::Config(const std::string& data_directory) const {
  sysutil::LaunchConfig config;
  config.data_directory = data_directory;
  config.agent = Settings();
  return config;
}

// Replaces the whole state, so fields left at their defaults count too: without present = true the
// tool becomes absent. To change one field, start from what Tool returns. The write log is kept.
void FakeAgent::SetTool(sysutil::PackageTool tool, FakePackageTool state) {
  const std::lock_guard lock(mu_);
  (tool == sysutil::PackageTool::kApt ? apt_ : yum_) = std::move(state);
}

FakePackageTool FakeAgent::Tool(sysutil::PackageTool tool) const {
  const std::lock_guard lock(mu_);
  return tool == sysutil::PackageTool::kApt ? apt_ : yum_;
}

std::vector<std::string> FakeAgent::RepositoryWrites(sysutil::PackageTool tool) const {
  const std::lock_guard lock(mu_);
  return tool == sysutil::PackageTool::kApt ? apt_writes_ : yum_writes_;
}

void FakeAgent::SetLockTime(std::chrono::system_clock::time_point time) const {
  // Splits nanoseconds into whole seconds and a remainder: 1'500'000'000 gives 1 and 500'000'000.
  // The time must not lie before the epoch, or the remainder would be negative.
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = since_epoch / 1'000'000'000;
  times[0].tv_nsec = since_epoch % 1'000'000'000;
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, lock_file_.c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat " + lock_file_ + " failed");
  }
}

void FakeAgent::WriteLockFile(const std::string& content) const {
  std::ofstream out(lock_file_, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open also leaves the stream in a failed state, so this check covers it as well as a
  // failed write.
  if (!out) throw std::runtime_error("cannot write " + lock_file_);
}

// The result is ignored, so removing a file that is already gone does nothing.
void FakeAgent::RemoveLockFile() const { ::unlink(lock_file_.c_str()); }

}  // namespace testsupport
