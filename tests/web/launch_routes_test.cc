/*
 * Runs the launch routes in a live server, with a fake agent and a fake store behind it, and
 * checks the replies, the reported events and what reached the agent. The fixture describes an
 * installed 1.0.0 with 1.2.0 available on the stable channel, and the routes work out their
 * answers from that. An update begun by update-start is remembered by the server: update-status
 * and update-restart depend on it, and it counts as done once the agent has restarted, which the
 * tests imitate by moving its lock time. Recorded events pile up, so a test clears them before a
 * request whose single event it checks.
 */
#include "web/launch_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "running_server.h"
#include "support/fake_agent.h"
#include "support/fake_store.h"
#include "support/recording_analytics.h"
#include "support/temp_dir.h"

namespace web {
namespace {

using sysutil::PackageTool;
using testsupport::ClientResponse;
using testsupport::FakePackageTool;
using testsupport::Reply;

// The Installed line is the source of version-current and the Candidate line that of
// version-latest. A test below leaves out Candidate to make the lookup fail.
constexpr char kAptInfo[] = "kuv:\n  Installed: 1.0.0\n  Candidate: 1.2.0\n  Version table:\n";
// The word after the repository address is the channel, so channel-current answers "stable" until
// a switch rewrites this line.
constexpr char kAptRepository[] = "deb [arch=amd64] https://repo.kuv.app/apt stable main\n";

class LaunchRoutesTest : public testing::Test {
 protected:
  // The fakes are filled before the server is built, because its configuration is drawn from them
  // here: the agent's Config first, then the store's Settings added to it.
  LaunchRoutesTest() : analytics_(testsupport::RecordingAnalytics::Create()), agent_(dir_.path()) {
    // A start well in the past, so that a restarted agent is unambiguously newer.
    agent_.SetLockTime(std::chrono::system_clock::now() - std::chrono::hours(1));
    FakePackageTool apt;
    apt.present = true;
    apt.info_stdout = kAptInfo;
    apt.update_stdout = "Reading package lists...\n";
    apt.repository = kAptRepository;
    // The percentage in this output becomes the update's progress: update-status answers current
    // 47 of total 100 and returns the text itself as the log.
    apt.install_stdout = "Unpacking kuv\n 47%\n";
    agent_.SetTool(PackageTool::kApt, apt);
    // The channels are filed under the platform name, which has to equal the one the platform
    // route answers. The last argument is the default channel.
    store_.SetChannels("linux-x64-apt", {"stable", "beta"}, "stable");

    auto system = std::make_shared<sysutil::LaunchConfig>(agent_.Config(dir_.path()));
    system->store = store_.Settings();
    Config config;
    config.system = system;
    Services services;
    services.analytics = analytics_->NewRootSession();
    server_ = std::make_unique<RunningServer>(config, services);
    // Drops whatever was recorded while the server came up, so each test counts from zero.
    analytics_->ClearCalls();
  }

  ClientResponse Send(const std::string& method, const std::string& target) {
    return server_->Send(method, target);
  }

  // The one launch error event so far, with its properties.
  void ExpectOneError(const std::string& url, const std::string& error) {
    const auto events = analytics_->EventsNamed("control.web.launch.error");
    // A failed ASSERT leaves only this helper, not the calling test, but it keeps events[0] from
    // being read on an empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].properties.at("url"), util::JsonValue(url));
    EXPECT_EQ(events[0].properties.at("error"), util::JsonValue(error));
  }

  // The constructor put the lock time an hour back. Moving it to now makes the agent look as if it
  // started after the update did.
  void MarkAgentRestarted() { agent_.SetLockTime(std::chrono::system_clock::now()); }

  // The order of these members matters. The agent is built from the directory's path, so dir_
  // comes first; server_ comes last and is therefore destroyed first, while the fakes it talks to
  // still exist.
  testsupport::TempDir dir_;
  std::shared_ptr<testsupport::RecordingAnalytics> analytics_;
  testsupport::FakeAgent agent_;
  testsupport::FakeStore store_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(LaunchRoutesTest, QueriesAnswerOneMemberAndReportWhereTheyShould) {
  struct Case {
    std::string method;
    std::string path;
    std::string reply;
    std::string event;  // with {"version": ...} when not empty
  };
  // The last two cases answer the same version but differ in method and event name. The other
  // queries must report nothing.
  const std::vector<Case> cases = {
      {"GET", "/v1/launch/web-api", R"({"url":")" + store_.url() + R"(/production"})", ""},
      {"GET", "/v1/launch/platform", R"({"platform":"linux-x64-apt"})", ""},
      {"GET", "/v1/launch/channel-list", R"({"list":["stable","beta"]})", ""},
      {"GET", "/v1/launch/channel-default", R"({"channel":"stable"})", ""},
      {"GET", "/v1/launch/channel-current", R"({"channel":"stable"})", ""},
      {"GET", "/v1/launch/channel-staging", R"({"staging":false})", ""},
      {"GET", "/v1/launch/version-current", R"({"version":"1.0.0"})", ""},
      {"GET", "/v1/launch/version-latest", R"({"version":"1.2.0"})",
       "control.web.launch.version.latest"},
      {"PUT", "/v1/launch/version-check", R"({"version":"1.2.0"})",
       "control.web.launch.version.check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    analytics_->ClearCalls();
    const ClientResponse response = Send(c.method, c.path);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.reply);
    EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
    const auto events = analytics_->Events();
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].identifier, c.event);
      EXPECT_EQ(events[0].properties, (analytics::Properties{{"version", "1.2.0"}}));
    }
  }
  // Each route answers its own method only.
  EXPECT_EQ(Send("PUT", "/v1/launch/platform").status, 404);
  EXPECT_EQ(Send("GET", "/v1/launch/version-check").status, 404);
}

TEST_F(LaunchRoutesTest, AnAgentThatIsNotRunningFailsEveryQueryWithItsPrefix) {
  // Without its lock file the agent counts as not running, even though the fake itself still
  // exists.
  agent_.RemoveLockFile();
  struct Case {
    std::string method;
    std::string target;
    std::string prefix;
  };
  // Update-start appears twice because it can fail at two points. With a version it fails when
  // starting; without one it fails earlier, while looking up the latest version, and so carries
  // the prefix of version-check. The switch names a channel to get past the check for a missing
  // one.
  const std::vector<Case> cases = {
      {"GET", "/v1/launch/web-api", "Failed to get web api url: "},
      {"GET", "/v1/launch/platform", "Failed to get platform: "},
      {"GET", "/v1/launch/channel-list", "Failed to get channel list: "},
      {"GET", "/v1/launch/channel-default", "Failed to get default channel: "},
      {"GET", "/v1/launch/channel-current", "Failed to get current channel: "},
      {"GET", "/v1/launch/channel-staging", "Failed to get staging mode: "},
      {"PUT", "/v1/launch/channel-switch?channel=beta", "Failed to switch channel: "},
      {"GET", "/v1/launch/version-current", "Failed to get current version: "},
      {"GET", "/v1/launch/version-latest", "Failed to get latest version: "},
      {"PUT", "/v1/launch/version-check", "Failed to check for updates: "},
      {"PUT", "/v1/launch/update-start?version=1.2.0", "Failed to start update: "},
      {"PUT", "/v1/launch/update-start", "Failed to check for updates: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    analytics_->ClearCalls();
    const ClientResponse response = Send(c.method, c.target);
    EXPECT_EQ(response.status, 500);
    const util::JsonValue reply = ParseReply(response);
    // A reply without a message becomes an empty text, so the prefix check fails cleanly instead
    // of following a null pointer.
    const std::string message = reply.Find("message") ? reply.Find("message")->AsString() : "";
    ASSERT_TRUE(message.starts_with(c.prefix)) << message;
    EXPECT_NE(message.find("agent is not running: "), std::string::npos) << message;
    // The event carries the function's own text, without the route's prefix.
    ExpectOneError(c.target, message.substr(c.prefix.size()));
  }
  // None of these requests got as far as the agent: the missing lock file is noticed first.
  EXPECT_TRUE(agent_.server().requests().empty());
}

TEST_F(LaunchRoutesTest, ChannelSwitchRewritesTheRepositoryAndNeedsAChannel) {
  const ClientResponse switched = Send("PUT", "/v1/launch/channel-switch?channel=beta");
  EXPECT_EQ(switched.status, 200);
  EXPECT_EQ(switched.body, "{}");
  EXPECT_EQ(agent_.Tool(PackageTool::kApt).repository,
            "deb [arch=amd64] https://repo.kuv.app/apt beta\n");
  const auto events = analytics_->EventsNamed("control.web.launch.channel.switch");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].properties, (analytics::Properties{{"channel", "beta"}}));

  // An absent channel and an empty one are treated alike.
  for (const std::string target :
       {"/v1/launch/channel-switch", "/v1/launch/channel-switch?channel="}) {
    SCOPED_TRACE(target);
    analytics_->ClearCalls();
    const ClientResponse missing = Send("PUT", target);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, R"({"message":"Missing channel parameter"})");
    ExpectOneError(target, "missing channel parameter");
  }
  // The single write is that of the successful switch; the two refused requests left the
  // repository alone.
  EXPECT_EQ(agent_.RepositoryWrites(PackageTool::kApt).size(), 1u);
}

TEST_F(LaunchRoutesTest, UpdateRunsFromStartToRestart) {
  for (const std::string path : {"/v1/launch/update-status", "/v1/launch/update-restart"}) {
    SCOPED_TRACE(path);
    analytics_->ClearCalls();
    // Status is read with GET and restart is a PUT. Before any update has been started, both
    // answer 404.
    const ClientResponse none = Send(path.ends_with("status") ? "GET" : "PUT", path);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, R"({"message":"Update not running"})");
    ExpectOneError(path, "update not running");
  }

  analytics_->ClearCalls();
  EXPECT_EQ(Send("PUT", "/v1/launch/update-start?version=1.2.0").body, "{}");
  const auto starts = analytics_->EventsNamed("control.web.launch.update.start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].properties, (analytics::Properties{{"version", "1.2.0"}}));

  // Not done, because the agent's lock time is still an hour old.
  ClientResponse status = Send("GET", "/v1/launch/update-status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body,
            R"({"version":"1.2.0","current":47,"total":100,"log":"Unpacking kuv\n 47%\n",)"
            R"("done":false})");

  // Not done yet: no second update, and no restart.
  analytics_->ClearCalls();
  // Refused although it names another version: what counts is that an update is unfinished, not
  // which one.
  const ClientResponse again = Send("PUT", "/v1/launch/update-start?version=1.3.0");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"message":"Another update is already running"})");
  ExpectOneError("/v1/launch/update-start?version=1.3.0", "another update is already running");
  analytics_->ClearCalls();
  const ClientResponse early = Send("PUT", "/v1/launch/update-restart");
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(early.body, R"({"message":"Failed to restart: update is not yet finished"})");
  ExpectOneError("/v1/launch/update-restart", "update is not yet finished");
  // The refusal comes before the agent is told to kill anything.
  EXPECT_TRUE(agent_.server().RequestsTo("POST", "/v1/proc/kill-platform").empty());

  // The update restarts the agent: the update is done and the product can restart.
  MarkAgentRestarted();
  // Between the two status requests the test changed only the lock time, and the tool's output
  // still stops at 47%. Completion therefore follows from the agent's restart and not from the
  // progress reaching 100.
  status = Send("GET", "/v1/launch/update-status");
  EXPECT_EQ(ParseReply(status).Find("done")->AsBool(), true);
  analytics_->ClearCalls();
  EXPECT_EQ(Send("PUT", "/v1/launch/update-restart").body, "{}");
  EXPECT_EQ(analytics_->EventsNamed("control.web.launch.update.restart").size(), 1u);
  EXPECT_EQ(agent_.server().RequestsTo("POST", "/v1/proc/kill-platform").size(), 1u);

  // A finished update makes room for the next one, which replaces it.
  EXPECT_EQ(Send("PUT", "/v1/launch/update-start?version=1.3.0").body, "{}");
  EXPECT_EQ(ParseReply(Send("GET", "/v1/launch/update-status")).Find("version")->AsString(),
            "1.3.0");
}

TEST_F(LaunchRoutesTest, UpdateStartWithoutVersionInstallsTheLatest) {
  // An empty version counts as none given. The latest one, 1.2.0 from the Candidate line, is then
  // looked up and used in both the install request and the event.
  EXPECT_EQ(Send("PUT", "/v1/launch/update-start?version=").body, "{}");
  const auto starts = agent_.server().RequestsTo("POST", "/v1/pkg/apt-install-start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].QueryValue("version"), "1.2.0");
  const auto events = analytics_->EventsNamed("control.web.launch.update.start");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].properties, (analytics::Properties{{"version", "1.2.0"}}));
}

TEST_F(LaunchRoutesTest, UpdateStartWithoutALatestVersionStartsNothing) {
  // Works on a copy of the tool and puts it back, so that only the version information changes.
  FakePackageTool apt = agent_.Tool(PackageTool::kApt);
  apt.info_stdout = "kuv:\n  Installed: 1.0.0\n";
  agent_.SetTool(PackageTool::kApt, apt);
  const ClientResponse response = Send("PUT", "/v1/launch/update-start");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body,
            R"({"message":"Failed to check for updates: failed to get version: latest version )"
            R"(not found"})");
  ExpectOneError("/v1/launch/update-start", "failed to get version: latest version not found");
  EXPECT_TRUE(agent_.server().RequestsTo("POST", "/v1/pkg/apt-install-start").empty());
  // A start that fails leaves no update behind, so status still answers 404 and a later start is
  // not blocked.
  EXPECT_EQ(Send("GET", "/v1/launch/update-status").status, 404);
}

TEST_F(LaunchRoutesTest, TwoConcurrentStartsStartOneUpdate) {
  // A slow agent keeps the first start inside the route while the second arrives.
  agent_.server().Handle("POST", "/v1/pkg/apt-install-start",
                         Reply::Json(200, R"({"done":false,"stdout":"","stderr":""})")
                             .WithDelay(std::chrono::milliseconds(300)));
  auto start = [this] { return Send("PUT", "/v1/launch/update-start?version=1.2.0"); };
  // The async policy gives each request its own thread. The default policy may put a call off
  // until get(), which would run the two one after the other.
  std::future<ClientResponse> first = std::async(std::launch::async, start);
  std::future<ClientResponse> second = std::async(std::launch::async, start);
  std::vector<ClientResponse> responses = {first.get(), second.get()};
  // Either request may win, so the successful one is moved to the front. If both had succeeded,
  // nothing is swapped and the check for 400 fails.
  if (responses[0].status != 200) std::swap(responses[0], responses[1]);
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_EQ(responses[0].body, "{}");
  EXPECT_EQ(responses[1].status, 400);
  EXPECT_EQ(responses[1].body, R"({"message":"Another update is already running"})");
  // The losing request is turned down before it asks the agent to install anything. That requires
  // the update to be claimed before the slow call to the agent, not after it returns.
  EXPECT_EQ(agent_.server().RequestsTo("POST", "/v1/pkg/apt-install-start").size(), 1u);
  EXPECT_EQ(analytics_->EventsNamed("control.web.launch.update.start").size(), 1u);
}

}  // namespace
}  // namespace web
