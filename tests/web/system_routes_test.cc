/*
 * Checks the system routes through a running server: one writes or removes an autostart entry in a
 * temporary home folder, two run a desktop tool looked up in a temporary tools folder, and one
 * calls a close operation. The fixture fills options_, and Start hands a copy to the server and
 * drops the events of its start, so later checks see those of the routes. A test that changes
 * options_ does so before Start. Loops over several cases clear the recorder between them, since
 * the error check expects exactly one event.
 */
#include "web/system_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "running_server.h"
#include "support/recording_analytics.h"
#include "support/temp_dir.h"
#include "sysutil/fake_program.h"

namespace web {
namespace {

using testsupport::ClientResponse;

constexpr char kTagline[] = "Test tagline";

// Builds the whole expected file, so a stray or missing line fails the comparison. The Comment
// line repeats kTagline, and exec_line comes without its line break.
std::string Entry(const std::string& exec_line) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=KUV\n"
         "GenericName=KUV\n"
         "Comment=Test tagline\n" +
         exec_line +
         "\n"
         "Categories=GNOME;GTK;Utility;\n"
         "StartupNotify=true\n"
         "Icon=KUV\n";
}

// Sets HOME for the life of the object (unset for nullopt), then puts it back.
class ScopedHome {
 public:
  explicit ScopedHome(const std::optional<std::string>& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (home) {
      setenv("HOME", home->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at all, which differs from an empty string, so the destructor can
  // restore either state.
  std::optional<std::string> old_;
};

class SystemRoutesTest : public testing::Test {
 protected:
  SystemRoutesTest() : analytics_(testsupport::RecordingAnalytics::Create()) {
    options_.desktop.extension_uuid = "vibrancy@test.kuv";
    options_.desktop.process.environment = testsupport::FakeProgramEnvironment(tools_);
    options_.home_folder = [this]() -> util::Result<std::string> { return home_.path(); };
    options_.tagline = kTagline;
  }

  void Start(std::function<void()> close = {}) {
    Config config;
    config.system = std::make_shared<sysutil::LaunchConfig>();
    Services services;
    services.analytics = analytics_->NewRootSession();
    services.close = std::move(close);
    ServerOptions server_options;
    server_options.system_routes = options_;
    server_ = std::make_unique<RunningServer>(config, services, server_options);
    analytics_->ClearCalls();
  }

  ClientResponse Startup(const std::string& body) {
    return server_->Send("POST", "/v1/system/startup", body);
  }

  std::string Folder() const { return home_.Join(".config/autostart"); }
  std::string File() const { return Folder() + "/KUV.desktop"; }

  // The one system error event so far, with its properties.
  void ExpectOneError(const std::string& url, const std::string& error) {
    // url is the request target with its query. A second error event fails this too, so the
    // recorder has to be clear before the request under test.
    const auto events = analytics_->EventsNamed("control.web.system.error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].properties.at("url"), util::JsonValue(url));
    EXPECT_EQ(events[0].properties.at("error"), util::JsonValue(error));
  }

  testsupport::TempDir home_;
  testsupport::TempDir tools_;
  std::shared_ptr<testsupport::RecordingAnalytics> analytics_;
  SystemRouteOptions options_;
  // Declared last, so it is destroyed first: the server is closed and Run has ended while the
  // folders, options_ and the recorder still exist.
  std::unique_ptr<RunningServer> server_;
};

TEST_F(SystemRoutesTest, StartupWritesTheNineLinesAndReplacesThem) {
  Start();
  EXPECT_EQ(Startup(R"({"enabled":true,"args":"--hidden --profile=work"})").body, "{}");
  EXPECT_EQ(testsupport::ReadFile(File()), Entry("Exec=KUV --hidden --profile=work %U"));
  struct stat info {};
  ASSERT_EQ(stat(File().c_str(), &info), 0);
  // umask can be read only by setting it, so it is set to 0 and put straight back. With a mask of
  // 022 the file must have 0755, with 077 it must have 0700.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0755u & ~mask);

  // Empty arguments leave two blanks; the earlier content is replaced.
  EXPECT_EQ(Startup(R"({"Enabled":true})").body, "{}");
  EXPECT_EQ(testsupport::ReadFile(File()), Entry("Exec=KUV  %U"));

  const auto events = analytics_->EventsNamed("control.web.system.startup");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].properties,
            (analytics::Properties{{"enabled", true}, {"args", "--hidden --profile=work"}}));
  EXPECT_EQ(events[1].properties, (analytics::Properties{{"enabled", true}, {"args", ""}}));
}

TEST_F(SystemRoutesTest, StartupRefusesArgumentsThatWouldAddLines) {
  Start();
  // These are raw strings, so the backslash escapes reach the server as written and become control
  // characters when the JSON is decoded. The check therefore has to look at the decoded text.
  const std::vector<std::string> bad_args = {
      R"(--a\nX-Extra=1)", R"(--a\r\nExec=evil)", R"(\n[Desktop Action x])", R"(--a\u0000b)",
      R"(tab\there)",      R"(del\u007f)",        R"(--a\u000bb)",
  };
  // The first pass has no entry and shows that a refusal does not even create the folder; the
  // second has one and shows that it stays unchanged. The order matters, since the entry is not
  // removed between them.
  for (const bool existing : {false, true}) {
    if (existing) {
      ASSERT_EQ(Startup(R"({"enabled":true,"args":"--kept"})").body, "{}");
    }
    for (const std::string& args : bad_args) {
      SCOPED_TRACE(args);
      analytics_->ClearCalls();
      const std::string body = R"({"enabled":true,"args":")" + args + R"("})";
      const ClientResponse response = Startup(body);
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.body,
                R"({"message":"Invalid startup arguments: line breaks and control characters )"
                R"(are not allowed"})");
      ExpectOneError("/v1/system/startup",
                     "invalid startup arguments: line breaks and control characters are not "
                     "allowed");
      EXPECT_TRUE(analytics_->EventsNamed("control.web.system.startup").empty());
      if (existing) {
        EXPECT_EQ(testsupport::ReadFile(File()), Entry("Exec=KUV --kept %U"));
      } else {
        EXPECT_FALSE(std::filesystem::exists(Folder()));
      }
    }
  }
  // Text that is merely unusual stays on its one line.
  EXPECT_EQ(Startup(R"({"enabled":true,"args":"--name=\"a b\" \u00e9 %F"})").body, "{}");
  // The escaped u00e9 comes out as the two UTF-8 bytes c3 a9, %F is kept as text and %U is still
  // added at the end.
  EXPECT_EQ(testsupport::ReadFile(File()), Entry("Exec=KUV --name=\"a b\" \xc3\xa9 %F %U"));
}

TEST_F(SystemRoutesTest, StartupDisabledRemovesTheEntryIfThere) {
  Start();
  ASSERT_EQ(Startup(R"({"enabled":true,"args":"x"})").body, "{}");
  analytics_->ClearCalls();
  EXPECT_EQ(Startup(R"({"enabled":false,"args":"x"})").body, "{}");
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_TRUE(std::filesystem::exists(Folder()));
  // No entry is no failure, and is reported all the same.
  EXPECT_EQ(Startup(R"({"enabled":false})").body, "{}");
  const auto events = analytics_->EventsNamed("control.web.system.startup");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].properties, (analytics::Properties{{"enabled", false}, {"args", "x"}}));
  EXPECT_EQ(events[1].properties, (analytics::Properties{{"enabled", false}, {"args", ""}}));
}

TEST_F(SystemRoutesTest, StartupFailuresAnswer400) {
  Start();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string body;
    std::string message;
    std::string error;
  };
  const std::string folder = Folder();
  const std::string file = File();
  // The cases run in this order and build on each other: the second leaves a plain file named
  // .config, the third replaces it with a folder tree in which the entry's own path is a folder,
  // and the fourth needs that folder to make the removal fail. An empty message marks the case
  // whose decoder text is checked by its beginning alone.
  const std::vector<Case> cases = {
      {"body", [] {}, "{", "", ""},
      {"folder", [this] { home_.WriteFile(".config", "a file in the way"); }, R"({"enabled":true})",
       "Failed to create " + folder + " directory: mkdir " + home_.Join(".config") +
           ": not a directory",
       "mkdir " + home_.Join(".config") + ": not a directory"},
      {"file",
       [&] {
         std::filesystem::remove(home_.Join(".config"));
         std::filesystem::create_directories(file + "/inside");
       },
       R"({"enabled":true})", "Failed to create " + file + ": open " + file + ": is a directory",
       "open " + file + ": is a directory"},
      {"removal", [] {}, R"({"enabled":false})", "remove " + file + ": is a directory",
       "remove " + file + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    analytics_->ClearCalls();
    const ClientResponse response = Startup(c.body);
    EXPECT_EQ(response.status, 400);
    const std::string message = ParseReply(response).Find("message")->AsString();
    if (c.message.empty()) {
      EXPECT_TRUE(message.starts_with("failed to decode request: ")) << message;
      ExpectOneError("/v1/system/startup", message);
    } else {
      // For the folder and file cases the reply puts a prefix before the cause, while the event
      // carries the bare cause, hence two expected texts.
      EXPECT_EQ(message, c.message);
      ExpectOneError("/v1/system/startup", c.error);
    }
    EXPECT_TRUE(analytics_->EventsNamed("control.web.system.startup").empty());
  }
}

TEST_F(SystemRoutesTest, StartupFindsTheHomeFolderThroughHOME) {
  options_.home_folder = nullptr;
  Start();
  {
    // HOME changes after the server has started, so the route has to look it up while handling the
    // request. Server and test share one process and thus one environment.
    ScopedHome home(home_.path());
    EXPECT_EQ(Startup(R"({"enabled":true,"args":"--hidden"})").body, "{}");
    EXPECT_EQ(testsupport::ReadFile(File()), Entry("Exec=KUV --hidden %U"));
  }
  // Unset and empty count alike as no home folder. The reply names the platform, the event the
  // cause.
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedHome scoped(home);
    analytics_->ClearCalls();
    const ClientResponse response = Startup(R"({"enabled":false})");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, R"({"message":"Failed to find home path: linux"})");
    ExpectOneError("/v1/system/startup", "$HOME is not defined");
  }
  EXPECT_TRUE(std::filesystem::exists(File()));
}

TEST_F(SystemRoutesTest, VibrancyRunsTheDesktopTool) {
  const std::string log = tools_.Join("calls");
  // The tool appends its arguments, one line a call, so the file shows both calls and their order.
  testsupport::WriteFakeProgram(tools_, "gnome-extensions", "echo \"$@\" >> '" + log + "'\n");
  Start();
  EXPECT_EQ(server_->Send("GET", "/v1/system/vibrancy-enable").body, "{}");
  EXPECT_EQ(server_->Send("DELETE", "/v1/system/vibrancy-disable").body, "{}");
  EXPECT_EQ(testsupport::ReadFile(log), "enable vibrancy@test.kuv\ndisable vibrancy@test.kuv\n");
  std::vector<std::string> events;
  for (const auto& call : analytics_->Events()) events.push_back(call.identifier);
  EXPECT_EQ(events, (std::vector<std::string>{"control.web.system.vibrancy.enable",
                                              "control.web.system.vibrancy.disable"}));
}

TEST_F(SystemRoutesTest, VibrancyFailuresAnswer500) {
  Start();
  // No tool has been written to tools_ yet, so the lookup itself fails; the one written below is
  // found without a restart and fails by its exit status.
  const std::string missing = "exec: \"gnome-extensions\": executable file not found in $PATH";
  ClientResponse response = server_->Send("POST", "/v1/system/vibrancy-enable");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(ParseReply(response).Find("message")->AsString(),
            "failed to enable gnome extension: " + missing);
  ExpectOneError("/v1/system/vibrancy-enable", "failed to enable gnome extension: " + missing);

  testsupport::WriteFakeProgram(tools_, "gnome-extensions", "exit 2\n");
  analytics_->ClearCalls();
  response = server_->Send("PUT", "/v1/system/vibrancy-disable?x=1");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"message":"failed to disable gnome extension: exit status 2"})");
  ExpectOneError("/v1/system/vibrancy-disable?x=1",
                 "failed to disable gnome extension: exit status 2");
  EXPECT_TRUE(analytics_->EventsNamed("control.web.system.vibrancy.disable").empty());
}

TEST_F(SystemRoutesTest, ExitRunsTheCloseOperationToItsEnd) {
  std::atomic<int> closes{0};
  // server_ is still null when this lambda is made; it is read when the request comes, after Start
  // has set it.
  Start([this, &closes] {
    ++closes;
    server_->server().Close();
  });
  // The close operation drops this connection too: no answer comes back.
  EXPECT_FALSE(server_->TrySend("PATCH", "/v1/system/exit"));
  EXPECT_EQ(closes.load(), 1);
}

TEST_F(SystemRoutesTest, ExitAnswersOnceTheCloseOperationReturns) {
  std::atomic<bool> closed{false};
  // This operation leaves the server running, so the answer can arrive. Finding the flag set once
  // the reply is in shows that the route calls the operation before it answers.
  Start([&closed] { closed = true; });
  EXPECT_EQ(server_->Send("GET", "/v1/system/exit").body, "{}");
  EXPECT_TRUE(closed.load());
}

}  // namespace
}  // namespace web
