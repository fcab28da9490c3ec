/*
 * Checks how the store's web address is chosen and how channel lists and defaults are fetched from
 * it. Two fake servers take part: the agent, which answers for the package tool and its
 * repository, and the store. The staging mode and platform come from the agent first, and only
 * then is the store asked, so a failure on the agent side must leave the store without a request.
 * Each layer puts its own prefix before the error, and the tests pin the resulting texts.
 */
#include "sysutil/store_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_agent.h"
#include "support/fake_store.h"
#include "support/temp_dir.h"

namespace sysutil {
namespace {

using testing::ElementsAre;
using testsupport::FakeAgent;
using testsupport::FakePackageTool;
using testsupport::FakeStore;
using testsupport::Reply;

// The version numbers merely give a well-formed answer; the tests that use this vary the
// repository line.
FakePackageTool AptWith(const char* repository) {
  FakePackageTool apt;
  apt.present = true;
  apt.info_stdout = "kuv:\n  Installed: 1.0\n  Candidate: 1.0\n";
  apt.repository = repository;
  return apt;
}

class StoreAPITest : public testing::Test {
 protected:
  // The agent is built from the path of the temporary directory, so that member must stay declared
  // before it. The store settings are added last because assigning the agent's configuration
  // replaces the whole object.
  StoreAPITest() : agent_(dir_.path()) {
    agent_.SetTool(PackageTool::kApt, AptWith("deb https://repo.kuv.app/apt stable main\n"));
    config_ = agent_.Config(dir_.path());
    config_.store = store_.Settings();
  }

  testsupport::TempDir dir_;
  FakeAgent agent_;
  FakeStore store_;
  LaunchConfig config_;
};

TEST_F(StoreAPITest, StagingAddressInDevelopmentOrOnTheStagingRepository) {
  struct Case {
    bool development;
    const char* repository;
    const char* base;
  };
  // The four rows are the full table of the two inputs: either one alone is enough for the staging
  // address, and only with both off is it production.
  const Case cases[] = {
      {false, "deb https://repo.kuv.app/apt stable main\n", "/production"},
      {true, "deb https://repo.kuv.app/apt stable main\n", "/staging"},
      {false, "deb https://repo.kuv.app/apt stable main staging\n", "/staging"},
      {true, "deb https://repo.kuv.app/apt stable main staging\n", "/staging"},
  };
  for (const Case& c : cases) {
    agent_.SetTool(PackageTool::kApt, AptWith(c.repository));
    config_.development = c.development;
    util::Result<std::string> url = GetWebAPI(config_);
    ASSERT_TRUE(url.ok()) << url.error().Message();
    EXPECT_EQ(*url, store_.url() + c.base);
  }
}

TEST_F(StoreAPITest, WithoutTheAgentThereIsNoAddressEvenInDevelopment) {
  agent_.RemoveLockFile();
  // Development mode would settle the answer by itself, yet the agent is still asked first, so its
  // absence is an error here too.
  config_.development = true;
  util::Result<std::string> url = GetWebAPI(config_);
  ASSERT_FALSE(url.ok());
  EXPECT_TRUE(url.error().Message().starts_with(
      "failed to get staging mode: failed to get agent url: agent is not running: "))
      << url.error().Message();
  EXPECT_TRUE(LaunchWebChannelList(config_).error().Message().starts_with(
      "failed to get web api url: failed to get staging mode: "));
  // The channel call above failed before it had an address, so nothing was sent.
  EXPECT_TRUE(store_.server().requests().empty());
}

TEST_F(StoreAPITest, ChannelsForThePlatform) {
  store_.SetChannels("linux-x64-apt", {"stable", "beta"}, "stable");
  util::Result<std::vector<std::string>> list = GetLaunchChannelList(config_);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_THAT(*list, ElementsAre("stable", "beta"));
  util::Result<std::string> channel = GetLaunchChannelDefault(config_);
  ASSERT_TRUE(channel.ok()) << channel.error().Message();
  EXPECT_EQ(*channel, "stable");
  // The requests of both calls are checked together; the shared path prefix covers the list and
  // the default.
  for (const testsupport::RecordedRequest& request : store_.server().requests()) {
    EXPECT_EQ(request.query, "platform=linux-x64-apt");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_TRUE(request.path.starts_with("/production/v1/launch/channel-")) << request.path;
  }
}

TEST_F(StoreAPITest, StoreFailuresCarryItsMessageOrStatus) {
  // No channels for this platform: 404 with a JSON message.
  EXPECT_EQ(LaunchWebChannelList(config_).error().Message(),
            "failed to get channel list: 404: platform not found");
  EXPECT_EQ(LaunchWebChannelDefault(config_).error().Message(),
            "failed to get default channel: 404: platform not found");

  // A plain text body offers no JSON message to quote, so the error falls back to the bare status
  // code.
  store_.server().Handle("GET", "/production/v1/launch/channel-list",
                         Reply::Text(404, "404 page not found"));
  EXPECT_EQ(LaunchWebChannelList(config_).error().Message(),
            "failed to get channel list: response code: 404");
  // The status is fine here, but the channel is an array where a string is expected, so decoding
  // fails.
  store_.server().Handle("GET", "/production/v1/launch/channel-default",
                         Reply::Json(200, R"({"channel":["x"]})"));
  EXPECT_TRUE(LaunchWebChannelDefault(config_).error().Message().starts_with(
      "failed to get default channel: failed to decode response: "));
}

TEST_F(StoreAPITest, PlatformFailureStopsBeforeTheStore) {
  // The repository says staging (through yum), but no package tool answers info.
  FakePackageTool yum;
  yum.present = true;
  yum.repository = "baseurl=https://repo.kuv.app/rpm/stable/main/\n";
  // Replaces the apt tool that the fixture set up with a default one, leaving yum to answer.
  agent_.SetTool(PackageTool::kApt, FakePackageTool{});
  agent_.SetTool(PackageTool::kYum, yum);
  // Reading the repository through yum still works, so the address is found; the failure comes in
  // the next step, finding the platform. The server's "rpm db" message ends up behind three
  // prefixes.
  agent_.server().Handle("GET", "/v1/pkg/yum-info", Reply::Json(500, R"({"message":"rpm db"})"));
  EXPECT_EQ(LaunchWebChannelList(config_).error().Message(),
            "failed to get launch platform: failed to get linux repository: yum info failed: rpm "
            "db");
  EXPECT_TRUE(store_.server().requests().empty());
}

}  // namespace
}  // namespace sysutil
