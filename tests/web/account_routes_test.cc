/*
 * Drives the account login, token and logout routes over HTTP and checks where a token ends up. A
 * login with "persist" true stores it in launch.json; any other login keeps it in the server's
 * memory and empties the one in the file. The fixture holds the data directory, logs and recorded
 * analytics, while Restart replaces only the server, so what is in memory is lost and what is in
 * the file survives. Tests look at both sides, through the routes and by reading the file.
 */
#include "web/account_routes.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "running_server.h"
#include "support/recording_analytics.h"
#include "support/temp_dir.h"
#include "sysutil/launch_json.h"

namespace web {
namespace {

using testsupport::ClientResponse;

constexpr char kToken[] = "tok-7f3a9c1e-secret";

class AccountRoutesTest : public testing::Test {
 protected:
  AccountRoutesTest() : analytics_(testsupport::RecordingAnalytics::Create()) {
    system_ = std::make_shared<sysutil::LaunchConfig>();
    system_->data_directory = data_.path();
    // The logger's stderr output goes here, which keeps it out of the test's own output.
    null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    util::LoggerOptions logger_options;
    logger_options.stderr_fd = null_fd_;
    logger_ = util::NewLogger(logs_.path(), false, logger_options).value();
    Restart();
  }
  // The server goes first because it uses the logger, and the descriptor last because the logger
  // was given it.
  ~AccountRoutesTest() override {
    server_.reset();
    logger_->Close();
    close(null_fd_);
  }

  // A new server on the same data directory: what a restart of the process keeps.
  void Restart() {
    // The old server is gone before the new one starts, so two never work on the same launch file.
    server_.reset();
    Config config;
    config.system = system_;
    Services services;
    services.logger = logger_;
    services.analytics = analytics_->NewRootSession();
    server_ = std::make_unique<RunningServer>(config, services);
  }

  ClientResponse Login(const std::string& body) {
    return server_->Send("POST", "/v1/account/login", body);
  }
  ClientResponse Token() { return server_->Send("GET", "/v1/account/token"); }
  ClientResponse Logout() { return server_->Send("DELETE", "/v1/account/logout"); }

  std::string LaunchFile() const { return data_.Join("launch.json"); }
  // Needs a readable launch file. If reading fails it returns the same empty string as a file
  // without a token, but the failed expectation still marks the test.
  std::string FileToken() const {
    util::Result<sysutil::LaunchJSON> launch = sysutil::GetLaunchJSON(*system_);
    EXPECT_TRUE(launch.ok()) << launch.error().Message();
    return launch.ok() ? launch->token : "";
  }
  mode_t LaunchFileMode() const {
    struct stat info {};
    EXPECT_EQ(stat(LaunchFile().c_str(), &info), 0);
    // Drops the file type bits, so a comparison with 0600 also covers the setuid, setgid and
    // sticky bits.
    return info.st_mode & 07777;
  }

  // Flushes first, so that requests already answered are in the files. The files are joined in no
  // particular order, which makes the text fit for searching only.
  std::string LogText() {
    server_->server().FlushRequestLog();
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(logs_.path())) {
      text += testsupport::ReadFile(entry.path().string());
    }
    return text;
  }

  testsupport::TempDir data_;
  testsupport::TempDir logs_;
  int null_fd_ = -1;
  std::shared_ptr<util::Logger> logger_;
  std::shared_ptr<sysutil::LaunchConfig> system_;
  std::shared_ptr<testsupport::RecordingAnalytics> analytics_;
  std::unique_ptr<RunningServer> server_;
};

// A missing launch file is a server failure, 500, unlike a file without a token, which answers
// 404.
TEST_F(AccountRoutesTest, WithoutLaunchFileTheTokenCannotBeRead) {
  const ClientResponse response = Token();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"message":"launch configuration not found: stat )" + LaunchFile() +
                               R"(: no such file or directory"})");
}

TEST_F(AccountRoutesTest, ALoginThatIsNotRememberedLivesInMemoryOnly) {
  data_.WriteFile("launch.json", R"({"id":"launcher-1","channel":"stable","token":"old"})");
  // A body without "persist" is not remembered; keys match without regard to case.
  EXPECT_EQ(Login(std::string(R"({"Token":")") + kToken + R"("})").body, "{}");
  EXPECT_EQ(Token().body, std::string(R"({"token":")") + kToken + R"("})");
  // The earlier remembered token is gone from the file; the other keys stay.
  util::Result<sysutil::LaunchJSON> launch = sysutil::GetLaunchJSON(*system_);
  ASSERT_TRUE(launch.ok());
  EXPECT_EQ(launch->token, "");
  EXPECT_EQ(launch->id, "launcher-1");
  EXPECT_EQ(launch->channel, "stable");

  // The memory token goes with the old server and the one in the file was emptied, so no source is
  // left.
  Restart();
  const ClientResponse after_restart = Token();
  EXPECT_EQ(after_restart.status, 404);
  EXPECT_EQ(after_restart.body, R"({"message":"no token"})");
}

TEST_F(AccountRoutesTest, ARememberedLoginLivesInTheFileWithMode0600) {
  // A file the launcher left readable by others is tightened by the first write.
  data_.WriteFile("launch.json", R"({"id":"launcher-1"})");
  ASSERT_EQ(chmod(LaunchFile().c_str(), 0644), 0);

  // Even a login that is not remembered writes the file, to clear its token, so this request alone
  // tightens 0644 to 0600.
  EXPECT_EQ(Login("{\"token\":\"memory\",\"persist\":false}").body, "{}");
  EXPECT_EQ(LaunchFileMode(), 0600u);
  EXPECT_EQ(Login(std::string(R"({"token":")") + kToken + R"(","persist":true})").body, "{}");
  EXPECT_EQ(FileToken(), kToken);
  EXPECT_EQ(LaunchFileMode(), 0600u);
  // The memory token of the earlier login was cleared: the file's answers.
  EXPECT_EQ(Token().body, std::string(R"({"token":")") + kToken + R"("})");
  Restart();
  EXPECT_EQ(Token().body, std::string(R"({"token":")") + kToken + R"("})");

  // A later login that is not remembered takes the token out of the file.
  EXPECT_EQ(Login(R"({"token":"next","persist":false})").body, "{}");
  EXPECT_EQ(FileToken(), "");
  EXPECT_EQ(LaunchFileMode(), 0600u);
  EXPECT_EQ(Token().body, R"({"token":"next"})");
}

TEST_F(AccountRoutesTest, LogoutForgetsTheTokenEverywhere) {
  data_.WriteFile("launch.json", R"({"id":"launcher-1"})");
  // The second round starts from the file the first logout left behind. With persist false the
  // token was only in memory, yet the file still has to end at 0600.
  for (const bool persist : {false, true}) {
    SCOPED_TRACE(persist);
    EXPECT_EQ(
        Login(std::string(R"({"token":"t","persist":)") + (persist ? "true" : "false") + "}").body,
        "{}");
    EXPECT_EQ(Logout().body, "{}");
    EXPECT_EQ(FileToken(), "");
    EXPECT_EQ(LaunchFileMode(), 0600u);
    const ClientResponse none = Token();
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, R"({"message":"no token"})");
  }
}

TEST_F(AccountRoutesTest, FailuresAnswerAndKeepTheMemoryToken) {
  data_.WriteFile("launch.json", R"({"id":"launcher-1"})");
  struct Case {
    std::string body;
    std::string message_start;
  };
  const std::vector<Case> bad_bodies = {
      {"", "failed to decode request: EOF"},
      {"{", "failed to decode request: "},
      {R"({"token":1})", "failed to decode request: "},
      {R"({"token":"t","persist":"yes"})", "failed to decode request: "},
  };
  for (const Case& c : bad_bodies) {
    SCOPED_TRACE(c.body);
    const ClientResponse response = Login(c.body);
    EXPECT_EQ(response.status, 400);
    // Only the start is compared, since the rest is the JSON decoder's own wording.
    EXPECT_TRUE(ParseReply(response).Find("message")->AsString().starts_with(c.message_start))
        << response.body;
  }

  EXPECT_EQ(Login(R"({"token":"kept","persist":false})").body, "{}");
  // A launch file that cannot be read is never replaced: the writes fail.
  std::filesystem::remove(LaunchFile());
  // A directory in the file's place can be opened but not read, which produces the read error
  // expected below.
  std::filesystem::create_directory(LaunchFile());
  const std::string read_failure =
      "failed read launch configuration: read " + LaunchFile() + ": is a directory";
  const ClientResponse logout = Logout();
  EXPECT_EQ(logout.status, 500);
  EXPECT_EQ(ParseReply(logout).Find("message")->AsString(), read_failure);
  const ClientResponse login = Login(R"({"token":"other","persist":false})");
  EXPECT_EQ(login.status, 500);
  // Both failed requests left the memory token alone: "kept" was neither forgotten by the logout
  // nor replaced by "other". The answer also shows that a memory token is served without a
  // readable launch file.
  EXPECT_EQ(Token().body, R"({"token":"kept"})");
  // No route of the family reports anything; the server reports its own start.
  for (const testsupport::AnalyticsCall& call : analytics_->Events()) {
    EXPECT_TRUE(call.identifier.starts_with("control.web.server.")) << call.identifier;
  }
}

TEST_F(AccountRoutesTest, TheTokenReachesNoLogAndNoAnalytics) {
  data_.WriteFile("launch.json", R"({"id":"launcher-1"})");
  const std::string body = std::string(R"({"token":")") + kToken + R"(","persist":)";
  EXPECT_EQ(Login(body + "true}").status, 200);
  EXPECT_EQ(Token().status, 200);
  EXPECT_EQ(Login(body + "false}").status, 200);
  EXPECT_EQ(Token().status, 200);
  // A body that fails to decode is sent as well, because an error message could quote the token.
  EXPECT_EQ(Login(body + "3}").status, 400);
  EXPECT_EQ(Logout().status, 200);

  const std::string log = LogText();
  // Makes sure the log holds these requests; in an empty log the missing token would prove
  // nothing.
  EXPECT_NE(log.find("/v1/account/login"), std::string::npos) << "requests are logged";
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  for (const testsupport::AnalyticsCall& call : analytics_->Calls()) {
    for (const auto& [name, value] : call.properties) {
      // Encoding the value as JSON lets the search reach strings nested inside objects and arrays.
      EXPECT_EQ(util::EncodeJSON(value).value().find(kToken), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace web
