/*
 * Checks an update from its start, through progress reports, to the restart of the platform,
 * against a fake agent. Starting picks the package tool that accepts the request, and the command
 * then asks that tool for progress. The end of the update is recognised by the agent's lock file
 * becoming newer than it was at the start, not by the agent saying it is done. The tests therefore
 * steer two things: the tool's answers and the time or presence of the lock file.
 */
#include "sysutil/update_command.h"

#include <gtest/gtest.h>

#include "support/fake_agent.h"
#include "support/temp_dir.h"

namespace sysutil {
namespace {

using std::chrono::seconds;
using testsupport::FakeAgent;
using testsupport::FakePackageTool;
using testsupport::Reply;

class UpdateCommandTest : public testing::Test {
 protected:
  // The members are initialised in declaration order: the directory, the agent that lives in it,
  // then the configuration taken from the agent. Reordering them would use one before it exists.
  UpdateCommandTest() : agent_(dir_.path()), config_(agent_.Config()) {
    // A start time well in the past, so that "later" is unambiguous.
    agent_.SetLockTime(std::chrono::system_clock::now() - std::chrono::hours(1));
  }

  // May be called again during a test to change what the agent reports next, as if the
  // installation had moved on.
  void UseTool(PackageTool tool, std::string install_stdout, bool done) {
    FakePackageTool state;
    state.present = true;
    state.install_stdout = std::move(install_stdout);
    state.install_done = done;
    agent_.SetTool(tool, state);
  }

  // Returns null after recording a failure. The ASSERT macros need a function returning void, so
  // this uses EXPECT and leaves it to the callers to stop on null.
  std::shared_ptr<UpdateCommand> Start(std::string_view version) {
    util::Result<std::shared_ptr<UpdateCommand>> command = LaunchUpdateStart(config_, version);
    EXPECT_TRUE(command.ok()) << command.error().Message();
    return command.ok() ? *command : nullptr;
  }

  // Moves the lock time from an hour ago to now, which is how a restarted agent looks to the
  // command.
  void MarkAgentRestarted() { agent_.SetLockTime(std::chrono::system_clock::now()); }

  testsupport::TempDir dir_;
  FakeAgent agent_;
  LaunchConfig config_;
};

TEST_F(UpdateCommandTest, AptUpdateRunsUntilTheAgentRestarts) {
  UseTool(PackageTool::kApt, "Unpacking kuv\n 47%\n", false);
  std::shared_ptr<UpdateCommand> command = Start("1.6.0~rc1+b2");
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(command->apt());
  const auto starts = agent_.server().RequestsTo("POST", "/v1/pkg/apt-install-start");
  ASSERT_EQ(starts.size(), 1u);
  // A bare "+" in a query string is commonly read as a blank, so this version also shows that it
  // is encoded on the way out.
  EXPECT_EQ(starts[0].QueryValue("version"), "1.6.0~rc1+b2");

  util::Result<UpdateStatus> status = command->GetLaunchUpdateStatus();
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(status->version, "1.6.0~rc1+b2");
  EXPECT_EQ(status->current, 47);
  EXPECT_EQ(status->total, 100);
  EXPECT_EQ(status->log, "Unpacking kuv\n 47%\n");
  EXPECT_FALSE(status->done);

  // The agent saying done is passed on but does not finish the command.
  UseTool(PackageTool::kApt, "Setting up kuv\n", true);
  status = command->GetLaunchUpdateStatus();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->current, 100);
  EXPECT_TRUE(status->done);
  // The last status said done, but restarting depends on the command's own finished state, which
  // needs the newer lock file.
  EXPECT_EQ(command->LaunchUpdateRestart().Message(), "update is not yet finished");

  // While the agent restarts its lock file is gone: the last progress, not done.
  agent_.RemoveLockFile();
  status = command->GetLaunchUpdateStatus();
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_FALSE(status->done);
  // The log is the one remembered from the last answer, while the done flag is cleared, although
  // that answer had it set.
  EXPECT_EQ(status->log, "Setting up kuv\n");

  // A newer lock file: done for good, the agent is not asked again.
  agent_.WriteLockFile("{\"port\":" + std::to_string(agent_.server().port()) + "}");
  MarkAgentRestarted();
  // Earlier status requests are dropped from the record, so the check after the loop sees only
  // what the finished command sends.
  agent_.server().ClearRequests();
  for (int i = 0; i < 2; ++i) {
    status = command->GetLaunchUpdateStatus();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->done);
    EXPECT_EQ(status->current, 100);
    EXPECT_EQ(status->total, 100);
  }
  EXPECT_TRUE(agent_.server().RequestsTo("GET", "/v1/pkg/apt-install-status").empty());
  agent_.RemoveLockFile();
  // The lock file is gone again, as it was during the restart, but a finished command stays
  // finished and does not fall back to the old progress.
  EXPECT_TRUE(command->GetLaunchUpdateStatus()->done);
}

TEST_F(UpdateCommandTest, YumIsUsedWhenAptRefuses) {
  UseTool(PackageTool::kYum, "  Installing : kuv-2.1.0-1.x86_64   1/2\n", false);
  std::shared_ptr<UpdateCommand> command = Start("2.1.0");
  ASSERT_NE(command, nullptr);
  EXPECT_FALSE(command->apt());
  // One request to each tool: apt is tried first, and its refusal leads to yum without an error
  // for the caller.
  EXPECT_EQ(agent_.server().RequestsTo("POST", "/v1/pkg/apt-install-start").size(), 1u);
  EXPECT_EQ(agent_.server().RequestsTo("POST", "/v1/pkg/yum-install-start").size(), 1u);

  util::Result<UpdateStatus> status = command->GetLaunchUpdateStatus();
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(status->current, 1);
  EXPECT_EQ(status->total, 2);
  // The choice made at the start holds, so status requests do not go to apt again.
  EXPECT_TRUE(agent_.server().RequestsTo("GET", "/v1/pkg/apt-install-status").empty());
}

TEST_F(UpdateCommandTest, RestartAfterTheUpdateEndsThePlatform) {
  UseTool(PackageTool::kApt, "", false);
  std::shared_ptr<UpdateCommand> command = Start("1.6.0");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->LaunchUpdateRestart().Message(), "update is not yet finished");
  // The refusal happens inside the command; no request to end the platform has reached the agent.
  EXPECT_TRUE(agent_.server().RequestsTo("POST", "/v1/proc/kill-platform").empty());

  MarkAgentRestarted();
  ASSERT_TRUE(command->GetLaunchUpdateStatus()->done);
  // The call returns an error value, so false means success.
  EXPECT_FALSE(command->LaunchUpdateRestart());
  EXPECT_EQ(agent_.server().RequestsTo("POST", "/v1/proc/kill-platform").size(), 1u);

  agent_.server().Handle("POST", "/v1/proc/kill-platform",
                         Reply::Json(500, R"({"message":"no platform"})"));
  // A finished command can be asked again: this second call reaches the agent, whose message comes
  // back behind both prefixes.
  EXPECT_EQ(command->LaunchUpdateRestart().Message(),
            "failed to kill platform: failed to kill platform: no platform");
}

TEST_F(UpdateCommandTest, StartFailures) {
  // No tool takes the update: the yum refusal is reported.
  util::Result<std::shared_ptr<UpdateCommand>> command = LaunchUpdateStart(config_, "1.0");
  ASSERT_FALSE(command.ok());
  EXPECT_EQ(command.error().Message(),
            "failed to start update: yum install start failed: yum: command not found");

  // Versions that are not version texts never reach the agent.
  agent_.server().ClearRequests();
  // The version is sent as a query value and is meant for a package tool, so text that could add
  // an option, a parameter, a line, a path or a shell command is refused before any request.
  for (const char* version : {"1.0 --reinstall", "1.0&pkg=evil", "1.0\n", "../1", "$(id)"}) {
    command = LaunchUpdateStart(config_, version);
    ASSERT_FALSE(command.ok()) << version;
    EXPECT_TRUE(command.error().Message().starts_with("invalid version")) << version;
  }
  EXPECT_TRUE(agent_.server().requests().empty());

  agent_.RemoveLockFile();
  command = LaunchUpdateStart(config_, "1.0");
  ASSERT_FALSE(command.ok());
  EXPECT_TRUE(
      command.error().Message().starts_with("failed to get agent url: agent is not running"))
      << command.error().Message();
}

TEST_F(UpdateCommandTest, StatusFailureWhenTheAgentCannotAnswer) {
  UseTool(PackageTool::kApt, "", false);
  std::shared_ptr<UpdateCommand> command = Start("1.6.0");
  ASSERT_NE(command, nullptr);
  // The error body is expected to be JSON; this one is plain text, so the message tells of the
  // parse failure.
  agent_.server().Handle("GET", "/v1/pkg/apt-install-status", Reply::Text(502, "bad gateway"));
  util::Result<UpdateStatus> status = command->GetLaunchUpdateStatus();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Message().starts_with(
      "failed to get update status: apt install status failed: failed to parse error: "))
      << status.error().Message();

  // A lock file that is present but unreadable is an error, unlike a missing one, which during an
  // update counts as the agent restarting.
  agent_.WriteLockFile("not json");
  status = command->GetLaunchUpdateStatus();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Message().starts_with(
      "failed to get agent url: failed to parse agent lockfile: "));
}

}  // namespace
}  // namespace sysutil
