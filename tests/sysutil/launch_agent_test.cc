/*
 * Exercises the launch operations against a fake agent server: platform, channel, staging,
 * versions, channel switch and kill. An operation finds the agent's port through a lock file,
 * sends it HTTP requests, asking about apt before yum where packages are concerned, and wraps
 * failures in prefixes that the tests match. The fixture scripts what a package tool answers with
 * SetTool, or replaces a single endpoint with Handle, and the server's request log shows what was
 * asked. Tools and handlers have to be in place before the operation runs.
 */
#include "sysutil/launch_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "support/fake_agent.h"
#include "support/temp_dir.h"
#include "sysutil/agent_client.h"
#include "sysutil/errors.h"

namespace sysutil {
namespace {

using testsupport::FakeAgent;
using testsupport::FakePackageTool;
using testsupport::Reply;

// The channel is the first word after the URL, stable here; with no staging word after it, staging
// is false.
constexpr char kAptSources[] =
    "# KUV\ndeb [arch=amd64 signed-by=/usr/share/keyrings/kuv.gpg] https://repo.kuv.app/apt "
    "stable main\n";
// The trailing staging word marks this source as staging; a switch has to keep it while main is
// dropped.
constexpr char kAptStagingSources[] = "deb https://repo.kuv.app/apt beta main staging\n";
// Yum carries both in the path: the segment after rpm/ is the channel and the next one says
// staging.
constexpr char kYumRepo[] =
    "[kuv]\nname=KUV\nbaseurl=https://repo.kuv.app/rpm/stable/staging/\nenabled=1\n";
constexpr char kAptPolicy[] = "kuv:\n  Installed: 1.4.2\n  Candidate: 1.4.2\n";
constexpr char kAptPolicyAfterUpdate[] = "kuv:\n  Installed: 1.4.2\n  Candidate: 1.6.0\n";
// The current version comes from the Installed part, 2.0.1. The latest comes from the Available
// part, where 2.1.0 is expected over the 2.0.9 listed below it.
constexpr char kYumInfo[] =
    "Installed Packages\nVersion     : 2.0.1\nAvailable Packages\nVersion     : 2.1.0\n"
    "Version     : 2.0.9\n";

FakePackageTool Present(const char* info_stdout, const char* repository) {
  FakePackageTool tool;
  tool.present = true;
  tool.info_stdout = info_stdout;
  tool.repository = repository;
  return tool;
}

FakePackageTool Apt(const char* repository = kAptSources) {
  return Present(kAptPolicy, repository);
}

FakePackageTool Yum(const char* repository = kYumRepo) { return Present(kYumInfo, repository); }

class LaunchAgentTest : public testing::Test {
 protected:
  // Initialisation follows the declaration order below: the folder must exist before the agent is
  // given its path, and the config is taken from the agent.
  LaunchAgentTest() : agent_(dir_.path()), config_(agent_.Config(dir_.path())) {}

  // A default FakePackageTool stands for a tool that is not installed. Both tools are set on each
  // call, so nothing carries over from an earlier row.
  void UseTools(bool apt, bool yum) {
    agent_.SetTool(PackageTool::kApt, apt ? Apt() : FakePackageTool{});
    agent_.SetTool(PackageTool::kYum, yum ? Yum() : FakePackageTool{});
  }

  testsupport::TempDir dir_;
  FakeAgent agent_;
  LaunchConfig config_;
};

TEST_F(LaunchAgentTest, AptIsAskedFirstAndYumSecond) {
  struct Case {
    bool apt;
    bool yum;
    const char* platform;
    const char* channel;
    bool staging;
    const char* current;
  };
  // With both tools present apt's 1.4.2 wins over yum's 2.0.1; the last row shows that yum is used
  // once apt is absent.
  const Case cases[] = {
      {true, true, "linux-x64-apt", "stable", false, "1.4.2"},
      {true, false, "linux-x64-apt", "stable", false, "1.4.2"},
      {false, true, "linux-x64-yum", "stable", true, "2.0.1"},
  };
  for (const Case& c : cases) {
    UseTools(c.apt, c.yum);
    util::Result<std::string> platform = GetLaunchPlatform(config_);
    ASSERT_TRUE(platform.ok()) << platform.error().Message();
    EXPECT_EQ(*platform, c.platform);
    util::Result<std::string> channel = GetLaunchChannelCurrent(config_);
    ASSERT_TRUE(channel.ok()) << channel.error().Message();
    EXPECT_EQ(*channel, c.channel);
    util::Result<bool> staging = GetLaunchChannelStaging(config_);
    ASSERT_TRUE(staging.ok()) << staging.error().Message();
    EXPECT_EQ(*staging, c.staging);
    util::Result<std::string> current = GetLaunchVersionCurrent(config_);
    ASSERT_TRUE(current.ok()) << current.error().Message();
    EXPECT_EQ(*current, c.current);
  }
}

TEST_F(LaunchAgentTest, WithNeitherToolTheYumFailureIsReported) {
  UseTools(false, false);
  // Apt is absent too, but the message names yum, the last tool tried.
  EXPECT_EQ(GetLaunchPlatform(config_).error().Message(),
            "failed to get linux repository: yum info failed: yum: command not found");
  EXPECT_EQ(GetLaunchChannelCurrent(config_).error().Message(),
            "failed to get repository: failed to get yum repository: 500: yum: command not found");
  EXPECT_EQ(GetLaunchChannelStaging(config_).error().Message(),
            "failed to get repository: failed to get yum repository: 500: yum: command not found");
  EXPECT_EQ(GetLaunchVersionCurrent(config_).error().Message(),
            "failed to get package info: yum info failed: yum: command not found");
  EXPECT_EQ(GetLaunchVersionLatest(config_).error().Message(), "package not installed");
  // The switch does not pass on the read errors; it returns the sentinel, which util::Is can
  // recognise.
  util::Error err = SwitchLaunchChannel(config_, "beta");
  EXPECT_TRUE(util::Is(err, ErrRepositoryNotFound())) << err.Message();
  EXPECT_EQ(err.Message(), "repository not found");
}

TEST_F(LaunchAgentTest, SeveralSourcesMakeTheChannelUnknownAndUnswitchable) {
  agent_.SetTool(PackageTool::kApt, FakePackageTool{});
  // Two baseurl lines match, stable and beta, so there is no single channel to report.
  agent_.SetTool(PackageTool::kYum,
                 Yum("baseurl=https://a/rpm/stable/main/\nbaseurl=https://b/rpm/beta/main/\n"));
  util::Result<std::string> channel = GetLaunchChannelCurrent(config_);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().Message(), "failed to get repository: multiple repositories found");
  EXPECT_TRUE(util::Is(channel.error(), ErrMultipleRepositories()));
  // The switch reports the same two sources as not found and writes nothing.
  EXPECT_EQ(SwitchLaunchChannel(config_, "beta").Message(), "repository not found");
  EXPECT_TRUE(agent_.RepositoryWrites(PackageTool::kYum).empty());
}

TEST_F(LaunchAgentTest, SwitchRewritesTheSourceAndKeepsStaging) {
  struct Case {
    FakePackageTool apt;
    FakePackageTool yum;
    PackageTool written;
    const char* want;
  };
  // For apt the channel and the components after it are replaced: stable main becomes nightly-2,
  // and beta main staging becomes nightly-2 staging. For yum the path /stable/staging/ becomes
  // /nightly-2/staging/. Comments, options and the other lines stay as they were.
  const Case cases[] = {
      {Apt(), Yum(), PackageTool::kApt,
       "# KUV\ndeb [arch=amd64 signed-by=/usr/share/keyrings/kuv.gpg] https://repo.kuv.app/apt "
       "nightly-2\n"},
      {Apt(kAptStagingSources), FakePackageTool{}, PackageTool::kApt,
       "deb https://repo.kuv.app/apt nightly-2 staging\n"},
      // apt is there but has no product source: yum's is switched.
      {Apt("# nothing\n"), Yum(), PackageTool::kYum,
       "[kuv]\nname=KUV\nbaseurl=https://repo.kuv.app/rpm/nightly-2/staging/\nenabled=1\n"},
  };
  for (const Case& c : cases) {
    // A fresh folder and agent per row keep the writes of one row out of the next row's count.
    testsupport::TempDir dir;
    FakeAgent agent(dir.path());
    agent.SetTool(PackageTool::kApt, c.apt);
    agent.SetTool(PackageTool::kYum, c.yum);
    ASSERT_FALSE(SwitchLaunchChannel(agent.Config(), "nightly-2"));
    const std::vector<std::string> writes = agent.RepositoryWrites(c.written);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], c.want);
    const PackageTool other =
        c.written == PackageTool::kApt ? PackageTool::kYum : PackageTool::kApt;
    EXPECT_TRUE(agent.RepositoryWrites(other).empty());
    // The fake serves what was written, so reading the channel back shows that the new source
    // still parses.
    util::Result<std::string> channel = GetLaunchChannelCurrent(agent.Config());
    ASSERT_TRUE(channel.ok());
    EXPECT_EQ(*channel, "nightly-2");
  }
}

TEST_F(LaunchAgentTest, SwitchRefusesUnsafeChannelsBeforeAskingTheAgent) {
  UseTools(true, true);
  // An empty name or one with a space would change the fields of an apt line, a newline would add
  // a second line, and \1 and $2 are group references in regex replacements.
  for (const char* channel : {"", "beta staging", "x\ndeb http://evil/apt y", "\\1", "$2"}) {
    util::Error err = SwitchLaunchChannel(config_, channel);
    ASSERT_TRUE(err) << channel;
    EXPECT_TRUE(err.Message().starts_with("invalid channel name")) << err.Message();
  }
  // The name is checked before a request goes out, even the one that reads the current source.
  EXPECT_TRUE(agent_.server().requests().empty());
}

TEST_F(LaunchAgentTest, SwitchReportsTheSetFailure) {
  UseTools(true, false);
  // Replaces the fake's own answer for this endpoint, while reading the source still works, so the
  // switch gets as far as the write.
  agent_.server().Handle("GET", "/v1/pkg/apt-repository-set",
                         Reply::Json(403, R"({"message":"read-only file system"})"));
  EXPECT_EQ(SwitchLaunchChannel(config_, "beta").Message(),
            "failed to set apt repository: failed to set apt repository: 403: read-only file "
            "system");
}

TEST_F(LaunchAgentTest, LatestVersionRefreshesTheCacheFirst) {
  UseTools(true, false);
  // The fake's info output changes once the cache was refreshed.
  agent_.server().Handle("POST", "/v1/pkg/apt-update", [this](const auto&) {
    // Swapping the tool from inside the handler means 1.6.0 shows up only if the refresh runs
    // before the info request; otherwise the answer would be 1.4.2.
    FakePackageTool apt = Apt();
    apt.info_stdout = kAptPolicyAfterUpdate;
    agent_.SetTool(PackageTool::kApt, apt);
    return Reply::Json(200, R"({"done":true,"stdout":"Hit:1\r\n"})");
  });
  util::Result<std::string> latest = GetLaunchVersionLatest(config_);
  ASSERT_TRUE(latest.ok()) << latest.error().Message();
  EXPECT_EQ(*latest, "1.6.0");
  EXPECT_EQ(GetLaunchVersionCheck(config_).value(), "1.6.0");

  UseTools(false, true);
  latest = GetLaunchVersionLatest(config_);
  ASSERT_TRUE(latest.ok()) << latest.error().Message();
  EXPECT_EQ(*latest, "2.1.0");
  EXPECT_EQ(agent_.server().RequestsTo("POST", "/v1/pkg/yum-update").size(), 1u);
}

TEST_F(LaunchAgentTest, LatestVersionFailures) {
  UseTools(true, false);
  // A failed refresh ends the lookup; the policy text with 1.4.2 is not used as a fallback.
  agent_.server().Handle("POST", "/v1/pkg/apt-update",
                         Reply::Json(500, R"({"message":"network unreachable","stdout":"Err:1"})"));
  EXPECT_EQ(GetLaunchVersionLatest(config_).error().Message(),
            "failed to check update apt cache: apt update failed: network unreachable");

  UseTools(false, true);
  FakePackageTool yum = Yum();
  // There is an installed version but no Available part, which counts as a malformed answer and
  // not as being up to date.
  yum.info_stdout = "Installed Packages\nVersion : 1.0\n";
  agent_.SetTool(PackageTool::kYum, yum);
  EXPECT_EQ(GetLaunchVersionLatest(config_).error().Message(),
            "failed to get version: invalid yum info format");
}

TEST_F(LaunchAgentTest, KillControlSendsThisProcessID) {
  ASSERT_FALSE(ProcKillControl(config_));
  const auto requests = agent_.server().RequestsTo("POST", "/v1/proc/kill-control");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "pid=" + std::to_string(::getpid()));
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");

  util::Result<AgentClient> client = AgentClient::FromLockFile(agent_.Settings());
  ASSERT_TRUE(client.ok());
  // A pid of 0 means no pid: the target then has no query part. This is the second kill request,
  // hence index 1 below.
  ASSERT_TRUE(client->KillControl(0).ok());
  EXPECT_EQ(agent_.server().RequestsTo("POST", "/v1/proc/kill-control")[1].target,
            "/v1/proc/kill-control");

  agent_.server().Handle("POST", "/v1/proc/kill-control",
                         Reply::Json(500, R"({"message":"no such process"})"));
  EXPECT_EQ(ProcKillControl(config_).Message(),
            "failed to kill control application: failed to kill control application: no such "
            "process");
}

// Every operation, for the tables below.
const std::vector<std::pair<const char*, std::function<util::Error(const LaunchConfig&)>>>&
Operations() {
  // Built on first use and not deleted, so no destructor runs for it at program exit. The lambdas
  // reduce differing result types to a plain Error, which lets one loop check them all.
  static const auto* operations =
      new std::vector<std::pair<const char*, std::function<util::Error(const LaunchConfig&)>>>{
          {"platform", [](const LaunchConfig& c) { return GetLaunchPlatform(c).error(); }},
          {"staging", [](const LaunchConfig& c) { return GetLaunchChannelStaging(c).error(); }},
          {"channel", [](const LaunchConfig& c) { return GetLaunchChannelCurrent(c).error(); }},
          {"switch", [](const LaunchConfig& c) { return SwitchLaunchChannel(c, "beta"); }},
          {"current", [](const LaunchConfig& c) { return GetLaunchVersionCurrent(c).error(); }},
          {"latest", [](const LaunchConfig& c) { return GetLaunchVersionLatest(c).error(); }},
          {"kill", [](const LaunchConfig& c) { return ProcKillControl(c); }},
      };
  return *operations;
}

TEST_F(LaunchAgentTest, EveryOperationNeedsTheAgent) {
  UseTools(true, true);
  agent_.RemoveLockFile();
  for (const auto& [name, operation] : Operations()) {
    EXPECT_EQ(operation(config_).Message(), "failed to get agent url: agent is not running: open " +
                                                agent_.lock_file() + ": no such file or directory")
        << name;
  }
  // The port is a string here where a number is needed, so the file opens but does not parse.
  agent_.WriteLockFile("{\"port\": \"8080\"}");
  for (const auto& [name, operation] : Operations()) {
    EXPECT_TRUE(operation(config_).Message().starts_with(
        "failed to get agent url: failed to parse agent lockfile: "))
        << name;
  }
  EXPECT_TRUE(agent_.server().requests().empty());
}

TEST(AgentClientTest, LockFileGivesTheLoopbackAddress) {
  testsupport::TempDir dir;
  AgentSettings settings;
  settings.lock_file = dir.WriteFile("lock.json", R"({"ip":"10.0.0.1","pid":12})");
  util::Result<AgentClient> client = AgentClient::FromLockFile(settings);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ(client->base_url(), "http://127.0.0.1:0");
  // Keys match without regard to case, so PORT sets the port.
  dir.WriteFile("lock.json", R"({"PORT":43210})");
  EXPECT_EQ(AgentClient::FromLockFile(settings)->base_url(), "http://127.0.0.1:43210");
  for (const char* bad : {"", "garbage", "[1]", R"({"port":1.5})"}) {
    dir.WriteFile("lock.json", bad);
    util::Result<AgentClient> failed = AgentClient::FromLockFile(settings);
    ASSERT_FALSE(failed.ok()) << bad;
    EXPECT_TRUE(failed.error().Message().starts_with("failed to parse agent lockfile: ")) << bad;
  }
}

TEST_F(LaunchAgentTest, AgentAnswersAreCheckedNotTrusted) {
  UseTools(true, false);
  util::Result<AgentClient> client = AgentClient::FromLockFile(agent_.Settings());
  ASSERT_TRUE(client.ok());
  struct Case {
    Reply reply;
    const char* prefix;
  };
  // The status picks the parser. A 200 must decode as a command response, so done as a string
  // fails. The error statuses here must carry a message string, and when they do, as with 418,
  // that text becomes the error.
  const Case cases[] = {
      {Reply::Text(200, "garbage"), "apt info failed: failed to parse command response: "},
      {Reply::Json(200, R"({"done":"yes"})"),
       "apt info failed: failed to parse command response: "},
      {Reply::Text(500, "<html>oops</html>"), "apt info failed: failed to parse error: "},
      {Reply::Json(500, R"({"message":["x"]})"), "apt info failed: failed to parse error: "},
      {Reply::Json(418, R"({"message":"dpkg lock held"})"), "apt info failed: dpkg lock held"},
  };
  for (const Case& c : cases) {
    agent_.server().Handle("GET", "/v1/pkg/apt-info", c.reply);
    util::Result<AgentCommandResponse> info = client->Info(PackageTool::kApt);
    ASSERT_FALSE(info.ok()) << c.prefix;
    EXPECT_TRUE(info.error().Message().starts_with(c.prefix)) << info.error().Message();
  }

  // The refusal carries the agent's output along, carriage returns made line feeds.
  agent_.server().Handle("GET", "/v1/pkg/apt-info",
                         Reply::Json(500, R"({"message":"m","stdout":"a\rb","stderr":"c\r\n"})"));
  util::Result<AgentCommandResponse> info = client->Info(PackageTool::kApt);
  // The output is reached through the typed error. Each carriage return is replaced on its own, so
  // c\r\n ends in two line feeds, not one.
  const AgentCommandError* refusal = util::As<AgentCommandError>(info.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->stdout_text(), "a\nb");
  EXPECT_EQ(refusal->stderr_text(), "c\n\n");

  agent_.server().Handle("GET", "/v1/pkg/apt-info",
                         Reply::Json(200, R"({"done":true,"stdout":"1\r2","stderr":"\r"})"));
  info = client->Info(PackageTool::kApt);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->done);
  EXPECT_EQ(info->stdout_text, "1\n2");
  EXPECT_EQ(info->stderr_text, "\n");
}

TEST_F(LaunchAgentTest, ASilentAgentDoesNotHangTheCaller) {
  UseTools(true, true);
  for (const char* path : {"/v1/pkg/apt-info", "/v1/pkg/yum-info"}) {
    agent_.server().Handle(
        "GET", path, Reply::Json(200, R"({"done":true})").WithDelay(std::chrono::seconds(30)));
  }
  // The agent would answer after 30 s; the limit of 300 ms cuts a request off first.
  config_.agent.timeout = std::chrono::milliseconds(300);
  util::Result<std::string> platform = GetLaunchPlatform(config_);
  ASSERT_FALSE(platform.ok());
  // The apt timeout does not end the search; yum is asked next, and its timeout is the one
  // reported.
  EXPECT_TRUE(platform.error().Message().starts_with(
      "failed to get linux repository: yum info failed: failed to perform request: "))
      << platform.error().Message();
}

// The start asks the agent for the analytics properties under a stop token, and for the
// kill of other control processes within the start's wait, whatever the agent's limit.
TEST_F(LaunchAgentTest, StartQuestionsEndWithTheirStopOrTheStartWait) {
  UseTools(true, true);
  agent_.server().Handle("GET", "/v1/pkg/apt-repository-get",
                         Reply::Json(200, "{}").WithDelay(std::chrono::seconds(30)));
  agent_.server().Handle("POST", "/v1/proc/kill-control",
                         Reply::Json(200, R"({"done":true})").WithDelay(std::chrono::seconds(30)));
  // Set as long as the replies' delay, so that it is the stop or start_wait that ends a call
  // within the 5 s checked below.
  config_.agent.timeout = std::chrono::seconds(30);
  config_.agent.start_wait = std::chrono::milliseconds(300);

  std::stop_source stop;
  std::thread stopper([&] {
    // Holds the stop back until the request has arrived, so that it interrupts a call in progress
    // and not one yet to start.
    agent_.server().WaitForRequests(1, std::chrono::seconds(5));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  util::Result<bool> staging = GetLaunchChannelStaging(config_, stop.get_token());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(staging.ok());
  EXPECT_NE(staging.error().Message().find("context canceled"), std::string::npos)
      << staging.error().Message();
  // Nothing more was asked once the stop came (yum's repository is not read).
  EXPECT_EQ(agent_.server().requests().size(), 1u);

  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ProcKillControl(config_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace sysutil
