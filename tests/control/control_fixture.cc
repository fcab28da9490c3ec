/*
 * Gives a test the options for a control that works inside a temporary folder, and reads back what
 * that control wrote there. Options() hands out pointers into the fixture, so the fixture must
 * outlive a control made from them. Log() and Saved() read the files anew on each call.
 */
#include "control_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace control {

ControlTest::ControlTest() { quiet_stderr_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

ControlTest::~ControlTest() {
  if (quiet_stderr_ >= 0) ::close(quiet_stderr_);
}

Config ControlTest::MakeConfig() const {
  Config config;
  config.directory_data = data();
  config.directory_swagger = dir_.Join("static/swagger");
  config.directory_openapi = dir_.Join("static/openapi");
  config.directory_index = dir_.Join("static/index.html");
  return config;
}

ControlOptions ControlTest::Options() {
  ControlOptions options;
  // engine_ is read when the factory runs, so a test may replace it before making the next
  // control.
  options.new_engine = [this](const EngineParts&) -> util::Result<std::shared_ptr<kuv::IEngine>> {
    ++engines_made_;
    return std::shared_ptr<kuv::IEngine>(engine_);
  };
  options.agent.lock_file = dir_.Join("no-agent/agent-lock.json");
  // Unreachable without an agent; a test that starts one points these at its store.
  options.store.production_url = "http://127.0.0.1:9";
  options.store.staging_url = "http://127.0.0.1:9";
  // Longer than a test runs, so no periodic report mixes with the one written at close.
  options.analytics.report_interval = std::chrono::hours(1);
  options.logger.stderr_fd = quiet_stderr_;
  options.server.standard_output = &stdout_;
  options.server.url_opener = "true";
  return options;
}

std::string ControlTest::Log() const {
  std::string text;
  // With an error code, a missing folder reads as empty instead of throwing.
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator(util::JoinPath(data(), "logs"), ignored)) {
    text += testsupport::ReadFile(entry.path().string());
  }
  return text;
}

std::vector<std::string> ControlTest::SavedBatchNames() const {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator(util::JoinPath(data(), "analytics"), ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("batch-")) names.push_back(name);
  }
  // Directory order is unspecified; sorting keeps Saved() the same from call to call.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ControlTest::Saved() const {
  std::string text;
  for (const std::string& name : SavedBatchNames()) {
    text += testsupport::ReadFile(util::JoinPath(data(), "analytics/" + name));
  }
  return text;
}

}  // namespace control
