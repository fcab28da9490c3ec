/*
 * Drives a real server over loopback connections and checks its replies, the analytics events it
 * records, its request log and the address it prints. The fixture's constructor lays out
 * documentation files and a logger in temporary folders, Start builds the server and runs it on
 * another thread until a port shows, and the destructor closes the server and waits for Run.
 * Settings in config_ and options_ are passed on when the server is built, so a test changes them
 * before that. Checks of the request log flush it first and then read the files back.
 */
#include "web/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/http_test_client.h"
#include "support/recording_analytics.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/json.h"
#include "util/std_log.h"
#include "web/reply.h"
#include "web/route_helpers.h"

namespace web {
namespace {

using testsupport::ClientResponse;
using testsupport::HttpTestClient;

constexpr char kOpenapi[] =
    "openapi: 3.0.3\n"
    "servers:\n"
    "  - url: http://127.0.0.1:5000\n"
    "  - url: http://127.0.0.1:5000\n";

// Collects the standard text log for the life of the object.
class StdLogCapture {
 public:
  // The callback keeps a pointer to this object, so the destructor has to put the previous output
  // back before the members go. Returning the full line size reports the line as written in whole.
  StdLogCapture() {
    previous_ = util::SetStdLogOutput([this](std::string_view line) -> util::Result<size_t> {
      std::lock_guard lock(mu_);
      text_ += line;
      return line.size();
    });
  }
  ~StdLogCapture() { util::SetStdLogOutput(previous_); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  // Guards text_, as a line can arrive from the server's thread while the test reads the text.
  std::mutex mu_;
  std::string text_;
  util::StdLogOutput previous_;
};

class WebServerTest : public testing::Test {
 protected:
  WebServerTest() : analytics_(testsupport::RecordingAnalytics::Create()) {
    static_.WriteFile("swagger/index.html", "<title>Swagger UI</title>");
    static_.WriteFile("swagger/swagger-ui.css", "body{}");
    static_.WriteFile("openapi/openapi.yaml", kOpenapi);
    static_.WriteFile("index.html", "<h1>control</h1>");
    // Lies in the parent of the two served folders, so a path that climbs out of either would
    // reach a real file and not miss by chance.
    static_.WriteFile("secret.txt", "private");
    null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    util::LoggerOptions logger_options;
    logger_options.stderr_fd = null_fd_;
    logger_ = util::NewLogger(logs_.path(), false, logger_options).value();

    config_.system = std::make_shared<sysutil::LaunchConfig>();
    config_.directory_swagger = static_.Join("swagger");
    config_.directory_openapi = static_.Join("openapi");
    config_.directory_index = static_.Join("index.html");
  }
  // Run must have returned before the server is released, and the logger and its descriptor go
  // last because the server was given them. run_ is invalid when a test never set it or already
  // took its result with get(), and waiting on an invalid future is undefined, so valid() is asked
  // first.
  ~WebServerTest() override {
    if (server_) {
      server_->Close();
      if (run_.valid()) run_.wait();
    }
    server_.reset();
    logger_->Close();
    close(null_fd_);
  }

  // Builds the server, lets the test add routes, then runs it and waits for the line.
  void Start(const std::function<void(Server&)>& add_routes = {}) {
    Services services;
    services.logger = logger_;
    services.analytics = analytics_->NewRootSession();
    server_ = Server::NewServer(config_, services, options_).value();
    // Routes go in after the server is built and before Run starts, so the router does not change
    // while requests are served.
    if (add_routes) add_routes(*server_);
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
    testsupport::WaitUntil([this] { return server_->port() != 0; }, std::chrono::seconds(5),
                           std::chrono::milliseconds(5));
    ASSERT_NE(server_->port(), 0);
  }

  // Makes a new client for each call. With no answer it records a failure and returns a default
  // response, so the caller's own checks still run without touching an empty optional.
  ClientResponse Send(const std::string& method, const std::string& target,
                      const std::string& body = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    HttpTestClient client(server_->port());
    auto response = client.Send(method, target, body, headers);
    EXPECT_TRUE(response) << method << " " << target;
    return response.value_or(ClientResponse{});
  }

  std::vector<std::string> EventNames() {
    std::vector<std::string> names;
    for (const auto& call : analytics_->Events()) names.push_back(call.identifier);
    return names;
  }

  // Joins the .log files in the order readdir gives, which is not sorted, so callers look for text
  // or count lines and do not rely on order. A folder that cannot be opened gives empty text.
  std::string LogFileText() {
    std::string text;
    DIR* dir = opendir(logs_.path().c_str());
    if (dir == nullptr) return text;
    while (dirent* entry = readdir(dir)) {
      if (std::string(entry->d_name).ends_with(".log")) {
        text += testsupport::ReadFile(logs_.Join(entry->d_name));
      }
    }
    closedir(dir);
    return text;
  }

  testsupport::TempDir static_;
  testsupport::TempDir logs_;
  int null_fd_ = -1;
  std::shared_ptr<util::Logger> logger_;
  std::shared_ptr<testsupport::RecordingAnalytics> analytics_;
  Config config_;
  ServerOptions options_{&stdout_};
  std::ostringstream stdout_;
  std::shared_ptr<Server> server_;
  std::future<util::Error> run_;
};

TEST_F(WebServerTest, AnnouncesTheAddressAndReportsItsLifecycle) {
  StdLogCapture std_log;
  Start();
  const std::string address = "127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(server_->addr(), address);
  EXPECT_EQ(stdout_.str(), address + "\n");  // the one line, even for port 0
  EXPECT_NE(std_log.text().find("Starting web server on " + address + "\n"), std::string::npos);

  // A second Close must add nothing: the event list below holds one close event.
  server_->Close();
  server_->Close();
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run_.get().ok());
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{"control.web.server.create", "control.web.server.start",
                                      "control.web.server.close", "control.web.server.end"}));
  EXPECT_EQ(stdout_.str(), address + "\n");
}

TEST_F(WebServerTest, PingAnswersPongForAnyMethod) {
  Start();
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    const ClientResponse response = Send(method, "/v1/status/ping", "{}");
    EXPECT_EQ(response.status, 200) << method;
    EXPECT_EQ(response.body, R"({"message":"pong"})") << method;
    EXPECT_EQ(response.Header("Content-Type"), kContentTypeJSON) << method;
  }
}

TEST_F(WebServerTest, RouterAnswersUnknownPathsAndSlashes) {
  Start([](Server& server) {
    server.Router().PUT("/v1/test/reload", [](http::Context& ctx) { ReplyDone(ctx); });
  });
  // A known path with the wrong method counts as unknown: GET on the PUT route and DELETE on "/"
  // get 404, not 405.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/status/pong"}, {"DELETE", "/"}, {"GET", "/v1/test/reload"}}) {
    const ClientResponse response = Send(method, target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body, "404 page not found");
    EXPECT_EQ(response.Header("Content-Type"), "text/plain");
  }
  // A surplus slash at the end is answered with a redirect that keeps the query. GET gets 301,
  // while PUT gets 307, which obliges the client to repeat the same method and body.
  const ClientResponse get = Send("GET", "/v1/status/ping/?limit=2");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.Header("Location"), "/v1/status/ping?limit=2");
  const ClientResponse put = Send("PUT", "/v1/test/reload/");
  EXPECT_EQ(put.status, 307);
  EXPECT_EQ(put.Header("Location"), "/v1/test/reload");
}

TEST_F(WebServerTest, SharedHelpersAnswerThroughTheServer) {
  Start([](Server& server) {
    server.Router().GET("/v1/test/:id/state", [](http::Context& ctx) {
      util::Result<std::string> id = UtilGetParamID(ctx);
      // On a bad parameter the helper has already sent the 400 reply, so the handler must return
      // without writing another.
      if (!id.ok()) return;
      ReplyJSON(ctx, 200, util::JsonValue::Object{{"id", *id}});
    });
    server.Router().GET("/v1/test/list", [](http::Context& ctx) {
      util::Result<QueryList> list = UtilGetQueryList(ctx);
      if (!list.ok()) return;
      // The reply shows what was parsed: count carries the limit and the one list item is the
      // offset.
      ReplyList(ctx, list->limit, util::JsonValue::Array{util::JsonValue(list->offset)});
    });
  });
  // An empty segment still matches the :id route, so the helper answers 400 and the router's 404
  // does not appear.
  const ClientResponse missing = Send("GET", "/v1/test//state");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"message":"Missing ID"})");
  EXPECT_EQ(Send("GET", "/v1/test/abc/state").body, R"({"id":"abc"})");

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // Without a query the limit is 1 and the offset 0, while a parameter that is present but empty
  // is an error. Negative numbers pass. A bare plus in a query decodes to a blank, so "+2" arrives
  // as " 2" and is refused, whereas "%2B2" arrives as "+2" and parses to 2.
  const std::vector<Case> cases = {
      {"", 200, R"({"count":1,"list":[0]})"},
      {"?limit=2", 200, R"({"count":2,"list":[0]})"},
      {"?limit=0", 200, R"({"count":0,"list":[0]})"},
      {"?limit=-1&offset=3", 200, R"({"count":-1,"list":[3]})"},
      {"?limit=abc", 400, R"({"message":"Invalid limit parameter"})"},
      {"?limit=", 400, R"({"message":"Invalid limit parameter"})"},
      {"?limit=+2", 400, R"({"message":"Invalid limit parameter"})"},
      {"?limit=%2B2", 200, R"({"count":2,"list":[0]})"},
      {"?offset=-", 400, R"({"message":"Invalid offset parameter"})"},
  };
  for (const Case& c : cases) {
    const ClientResponse response = Send("GET", "/v1/test/list" + c.query);
    EXPECT_EQ(response.status, c.status) << c.query;
    EXPECT_EQ(response.body, c.body) << c.query;
  }
}

TEST_F(WebServerTest, AThrowingHandlerGets500AndTheServerGoesOn) {
  Start([](Server& server) {
    server.Router().GET("/v1/test/throw",
                        [](http::Context&) -> void { throw std::out_of_range("index 7"); });
  });
  const ClientResponse failed = Send("GET", "/v1/test/throw");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  EXPECT_EQ(Send("GET", "/v1/status/ping").status, 200);
}

TEST_F(WebServerTest, RequestsAreLoggedThroughTheLogger) {
  Start();
  Send("GET", "/v1/status/ping?x=1");
  Send("POST", "/nowhere");
  server_->FlushRequestLog();
  const std::string log = LogFileText();
  EXPECT_NE(log.find("| 200 |"), std::string::npos) << log;
  // The closing quote straight after ping shows that the query ?x=1 is left out of the line. The
  // method is padded to eight characters: GET with five blanks, POST with four.
  EXPECT_NE(log.find("GET     \"/v1/status/ping\""), std::string::npos) << log;
  EXPECT_NE(log.find("| 404 |"), std::string::npos) << log;
  EXPECT_NE(log.find("POST    \"/nowhere\""), std::string::npos) << log;
}

// Under load the request log writes many lines at once: each request keeps its line,
// however many lines a write holds. Long paths fill a write past one line's bound soon.
TEST_F(WebServerTest, EveryRequestUnderLoadHasItsLine) {
  Start();
  constexpr int kClients = 4;
  constexpr int kRequestsPerClient = 100;
  const std::string long_tail(1500, 'a');
  {
    // jthread joins when destroyed, so leaving this block waits for the clients, and the flush
    // below comes after the last reply.
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      // c is copied because the loop changes it while the threads run; the rest is captured by
      // reference and outlives them.
      clients.emplace_back([&, c] {
        HttpTestClient client(server_->port());
        for (int i = 0; i < kRequestsPerClient; ++i) {
          const auto response = client.Send("GET", "/nowhere/" + std::to_string(c) + long_tail);
          ASSERT_TRUE(response);
          EXPECT_EQ(response->status, 404);
        }
      });
    }
  }
  server_->FlushRequestLog();
  std::istringstream log(LogFileText());
  int lines = 0;
  for (std::string line; std::getline(log, line);) {
    if (!line.starts_with("[HTTP]")) continue;
    EXPECT_NE(line.find("| 404 |"), std::string::npos) << line.substr(0, 200);
    ++lines;
  }
  EXPECT_EQ(lines, kClients * kRequestsPerClient);
}

TEST_F(WebServerTest, ServesTheDocumentation) {
  Start();
  const ClientResponse index = Send("GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<h1>control</h1>");
  EXPECT_EQ(Send("GET", "/swagger/").body, "<title>Swagger UI</title>");
  EXPECT_EQ(Send("GET", "/swagger/swagger-ui.css").Header("Content-Type"),
            "text/css; charset=utf-8");
  EXPECT_EQ(Send("GET", "/swagger").status, 301);

  const ClientResponse listing = Send("GET", "/openapi/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<a href=\"./openapi.yaml\">openapi.yaml</a>"), std::string::npos);

  for (const std::string target : {"/swagger/missing.js", "/openapi/missing.yaml"}) {
    const ClientResponse missing = Send("GET", target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.body, "") << target;
  }
  // The dots and slashes come plain and percent-encoded, since a check made before decoding would
  // see no ".." in "%2e%2e". The reply must be the same as for a missing file.
  for (const std::string target :
       {"/swagger/../secret.txt", "/swagger/%2e%2e/secret.txt", "/openapi/..%2Fsecret.txt",
        "/openapi/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd"}) {
    const ClientResponse escaped = Send("GET", target);
    EXPECT_EQ(escaped.status, 404) << target;
    EXPECT_EQ(escaped.body, "") << target;
  }
}

TEST_F(WebServerTest, OpenapiGetsTheRealPortInTheFirstServerLineOnly) {
  Start();
  const std::string port = std::to_string(server_->port());
  // With port 43210 the first URL ends in :43210 and the second keeps :5000. The new port can have
  // a different number of digits, so Content-Length has to be that of the rewritten text, here one
  // byte more than the file on disk.
  const std::string expected = "openapi: 3.0.3\nservers:\n  - url: http://127.0.0.1:" + port +
                               "\n  - url: http://127.0.0.1:5000\n";
  const ClientResponse get = Send("GET", "/openapi/openapi.yaml");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, expected);
  EXPECT_EQ(get.Header("Content-Length"), std::to_string(expected.size()));
  // Shown by a browser, not downloaded.
  EXPECT_EQ(get.Header("Content-Type"), "text/plain; charset=utf-8");

  // HEAD sends no body but announces the same length as GET, so it too has to count the rewritten
  // text.
  const ClientResponse head = Send("HEAD", "/openapi/openapi.yaml");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(expected.size()));

  // A redirect is passed on as it is.
  const ClientResponse redirect = Send("GET", "/openapi");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.body, "");
}

TEST_F(WebServerTest, RefusesForeignHostNames) {
  Start();
  const std::string port = std::to_string(server_->port());
  // The Host name decides, not the address connected to, as these requests reach the same loopback
  // port. localhost passes, while the other name gets 403 with or without a port, on API and
  // documentation paths alike.
  EXPECT_EQ(Send("GET", "/v1/status/ping", "", {{"Host", "localhost:" + port}}).status, 200);
  EXPECT_EQ(Send("GET", "/v1/status/ping", "", {{"Host", "rebound.example:" + port}}).status, 403);
  EXPECT_EQ(Send("GET", "/", "", {{"Host", "rebound.example"}}).status, 403);
  server_->FlushRequestLog();
  const std::string log = LogFileText();
  EXPECT_NE(log.find("| 403 |"), std::string::npos) << log;  // refusals are logged too
}

TEST_F(WebServerTest, CloseFromAHandlerEndsRunWithoutError) {
  Start([](Server& server) {
    server.Router().POST("/v1/test/exit", [&server](http::Context& ctx) {
      // Close runs inside a request here, so it must not wait for this handler to finish, or both
      // would wait for ever.
      server.Close();
      ReplyDone(ctx);
    });
  });
  HttpTestClient client(server_->port());
  client.Send("POST", "/v1/test/exit");
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run_.get().ok());
  const std::vector<std::string> names = EventNames();
  EXPECT_EQ(names.back(), "control.web.server.end");
  EXPECT_EQ(analytics_->EventsNamed("control.web.server.close").size(), 1u);
  EXPECT_TRUE(analytics_->EventsNamed("control.web.server.error").empty());
}

TEST_F(WebServerTest, RunAfterAnEarlyCloseReturnsAtOnce) {
  // The process may be told to stop before the server has started serving.
  Services services;
  services.analytics = analytics_->NewRootSession();
  server_ = Server::NewServer(config_, services, options_).value();
  // Close comes before Run, so the server has to remember it; a Run that began serving would not
  // be ready within the time limit.
  server_->Close();
  run_ = std::async(std::launch::async, [this] { return server_->Run(); });
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run_.get().ok());
  EXPECT_TRUE(analytics_->EventsNamed("control.web.server.error").empty());
}

TEST_F(WebServerTest, ListenFailureIsReturnedAndReported) {
  http::Server occupant(http::ServerOptions{}, std::make_shared<http::Router>());
  ASSERT_TRUE(occupant.Listen().ok());
  config_.address = occupant.bound_address();
  Services services;
  services.analytics = analytics_->NewRootSession();
  server_ = Server::NewServer(config_, services, options_).value();
  // Called on the test's own thread, as a failed listen makes Run return. run_ stays unset, which
  // the destructor allows for.
  const util::Error err = server_->Run();
  const std::string expected =
      "failed to create tcp listener: listen tcp " + config_.address + ": address already in use";
  EXPECT_EQ(err.Message(), expected);
  const auto errors = analytics_->EventsNamed("control.web.server.error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].properties.at("error"), util::JsonValue(expected));
  EXPECT_EQ(stdout_.str(), "");
}

class BrowseTest : public WebServerTest {
 protected:
  // A stand-in for the URL opener that writes its arguments to a file.
  std::string FakeOpener() {
    // The script writes to a .tmp name and then renames it, because WaitOpened takes the mere
    // presence of the file as the sign that it is complete. "$*" joins the arguments with blanks,
    // so an extra argument would show up in the comparison.
    const std::string script = static_.WriteFile(
        "bin/opener", "#!/bin/sh\nprintf '%s' \"$*\" > \"" + static_.Join("opened") + ".tmp\"\n" +
                          "mv \"" + static_.Join("opened") + ".tmp\" \"" + static_.Join("opened") +
                          "\"\n");
    chmod(script.c_str(), 0755);
    return script;
  }

  // Returns empty text on a timeout, which fails the caller's comparison.
  std::string WaitOpened() {
    const std::string opened = static_.Join("opened");
    const bool found =
        testsupport::WaitUntil([&] { return access(opened.c_str(), F_OK) == 0; },
                               std::chrono::seconds(10), std::chrono::milliseconds(10));
    return found ? testsupport::ReadFile(opened) : "";
  }
};

TEST_F(BrowseTest, DevelopmentBrowseOpensTheDocumentation) {
  config_.development = true;
  config_.browse = true;
  options_.url_opener = FakeOpener();
  Start();
  EXPECT_EQ(WaitOpened(), "http://127.0.0.1:" + std::to_string(server_->port()));
}

TEST_F(BrowseTest, NoBrowserWithoutTheIndexOrOutsideDevelopment) {
  options_.url_opener = FakeOpener();
  config_.development = false;
  config_.browse = true;
  Start();
  // The first server must be closed and its Run ended before Start is called again, because the
  // thread reaches the server through server_, which Start replaces.
  server_->Close();
  run_.wait();

  config_.development = true;
  config_.directory_index = static_.Join("missing.html");
  Start();
  server_->Close();
  run_.wait();
  EXPECT_NE(access(static_.Join("opened").c_str(), F_OK), 0);
}

TEST_F(BrowseTest, AnOpenerThatCannotStartIsReportedAndServingGoesOn) {
  config_.development = true;
  config_.browse = true;
  options_.url_opener = "kuv-no-such-url-opener";
  Start();
  EXPECT_EQ(Send("GET", "/v1/status/ping").status, 200);
  std::vector<testsupport::AnalyticsCall> errors;
  // The lambda stores each look in errors, so the list that ended the wait, or the last one before
  // the timeout, is what gets checked.
  testsupport::WaitUntil(
      [&] {
        errors = analytics_->EventsNamed("control.web.server.error");
        return errors.size() >= 2;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(10));
  ASSERT_EQ(errors.size(), 2u);  // once by the opener, once more by Run
  EXPECT_EQ(errors[0].properties.at("error"),
            util::JsonValue("failed to open browser: exec: \"kuv-no-such-url-opener\": "
                            "executable file not found in $PATH"));
}

}  // namespace
}  // namespace web
