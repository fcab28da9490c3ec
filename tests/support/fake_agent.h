// A stand-in for the product's privileged local agent: its lock file in a test folder
// and its HTTP API on a FakeHttpServer. Each package tool is scriptable: whether it is
// present, what its info, install and cache refresh print, and its repository
// definition, which the set endpoints really change.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "sysutil/launch_config.h"
#include "sysutil/package_tool.h"

namespace testsupport {

struct FakePackageTool {
  // An absent tool answers every request with 500 and an error object.
  bool present = false;
  std::string info_stdout;
  std::string update_stdout;
  std::string repository;
  std::string install_stdout;
  bool install_done = false;
};

class FakeAgent {
 public:
  // Serves on 127.0.0.1 and writes the lock file "agent-lock.json" into `folder`.
  explicit FakeAgent(const std::string& folder);
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  FakeHttpServer& server() { return server_; }
  const std::string& lock_file() const { return lock_file_; }
  // Settings that reach this agent, with time limits short enough for tests.
  sysutil::AgentSettings Settings() const;
  sysutil::LaunchConfig Config(const std::string& data_directory = {}) const;

  void SetTool(sysutil::PackageTool tool, FakePackageTool state);
  FakePackageTool Tool(sysutil::PackageTool tool) const;
  // Bodies of the repository set requests received so far, per tool.
  std::vector<std::string> RepositoryWrites(sysutil::PackageTool tool) const;

  // Moves the lock file's modification time, as an agent restarted by an update does.
  void SetLockTime(std::chrono::system_clock::time_point time) const;
  // Replaces the lock file's content (a malformed or foreign file).
  void WriteLockFile(const std::string& content) const;
  void RemoveLockFile() const;

 private:
  Reply Answer(sysutil::PackageTool tool, const RecordedRequest& request);
  void Route(sysutil::PackageTool tool);

  std::string lock_file_;
  mutable std::mutex mu_;
  FakePackageTool apt_;
  FakePackageTool yum_;
  std::vector<std::string> apt_writes_;
  std::vector<std::string> yum_writes_;
  // Last: its handlers use the state above, so it stops serving before that goes away.
  FakeHttpServer server_;
};

}  // namespace testsupport
