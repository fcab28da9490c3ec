/*
 * Checks the routes that take analytics records and switches and hand them to the analytics
 * service. One fixture puts a recording service behind a running server and inspects the calls
 * that arrive; another uses the real service and inspects the batches uploaded to a fake store.
 * Records are passed on in background tasks, so tests wait for them, whereas enable, disable and
 * flush answer only once the service has returned. GatedAnalytics blocks the intake of events to
 * show what happens when too many records are pending.
 */
#include "web/analytics_routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/service.h"
#include "running_server.h"
#include "support/fake_agent.h"
#include "support/fake_store.h"
#include "support/recording_analytics.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace web {
namespace {

using std::chrono::milliseconds;
using testsupport::AnalyticsCall;
using testsupport::ClientResponse;

// An upper limit for waiting, not a fixed delay: waits end as soon as their condition holds.
constexpr milliseconds kWait{5'000};

// A null session is allowed and gives a server without an analytics service.
std::unique_ptr<RunningServer> ServerWith(std::shared_ptr<analytics::IAnalyticsSession> session) {
  Config config;
  config.system = std::make_shared<sysutil::LaunchConfig>();
  Services services;
  services.analytics = std::move(session);
  return std::make_unique<RunningServer>(config, services);
}

class AnalyticsRoutesTest : public testing::Test {
 protected:
  AnalyticsRoutesTest()
      : analytics_(testsupport::RecordingAnalytics::Create()),
        server_(ServerWith(analytics_->NewRootSession())) {
    // The server reports its own start; dropping those calls leaves only what the tests cause.
    analytics_->ClearCalls();
  }

  // Needed for record routes, whose answer may arrive before the service has seen the record. The
  // result is empty if no such call comes within kWait.
  std::optional<AnalyticsCall> WaitForOperation(const std::string& operation) {
    return analytics_->WaitFor(
        [&operation](const AnalyticsCall& call) { return call.operation == operation; }, kWait);
  }

  std::shared_ptr<testsupport::RecordingAnalytics> analytics_;
  std::unique_ptr<RunningServer> server_;
};

// The big number exceeds the signed 64-bit range and a double would round it, so it survives only
// if its text is kept. The requests use POST, PUT and GET, as the record routes take any of them.
TEST_F(AnalyticsRoutesTest, RecordsArePassedOnAsTheyCame) {
  EXPECT_EQ(server_
                ->Send("POST", "/v1/analytics/identify",
                       R"({"user_id":"launcher-9","properties":{"big":12345678901234567890}})")
                .body,
            "{}");
  const std::optional<AnalyticsCall> identify = WaitForOperation("RemoteIdentify");
  ASSERT_TRUE(identify);
  EXPECT_EQ(identify->user_id, "launcher-9");
  // Property values keep their literal text.
  EXPECT_EQ(util::EncodeJSON(identify->properties.at("big")).value(), "12345678901234567890");

  // An empty event is still an event: the service fills in the defaults.
  EXPECT_EQ(server_->Send("PUT", "/v1/analytics/event", "{}").body, "{}");
  const std::optional<AnalyticsCall> event = WaitForOperation("RemoteEvent");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->identifier, "");
  EXPECT_EQ(event->user_id, "");

  // Text after the JSON object is ignored, and 1e2 must stay 1e2 rather than become 100.
  EXPECT_EQ(server_
                ->Send("GET", "/v1/analytics/session",
                       R"({"session_id":"s-1","identifier":"platform.session","ended":true,)"
                       R"("parent_session_id":"p-1","properties":{"a":1e2}} trailing)")
                .body,
            "{}");
  const std::optional<AnalyticsCall> session = WaitForOperation("RemoteSession");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session_id, "s-1");
  EXPECT_EQ(session->identifier, "platform.session");
  EXPECT_TRUE(session->ended);
  EXPECT_EQ(session->parent_session_id, "p-1");
  EXPECT_EQ(util::EncodeJSON(session->properties.at("a")).value(), "1e2");
}

// Blank input counts as empty and answers "EOF". An empty `message` in a case means that the
// wording is left open and only has to be there.
TEST_F(AnalyticsRoutesTest, UndecodableRecordsAnswerTheDecodersOwnMessage) {
  struct Case {
    std::string path;
    std::string body;
    std::string message;  // exact when not empty
  };
  const std::vector<Case> cases = {
      {"/v1/analytics/event", "", "EOF"},
      {"/v1/analytics/identify", "  \n", "EOF"},
      {"/v1/analytics/session", "nope", ""},
      {"/v1/analytics/session", R"({"ended":"yes"})", ""},
      {"/v1/analytics/event", R"({"properties":[1]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const ClientResponse response = server_->Send("POST", c.path, c.body);
    EXPECT_EQ(response.status, 400);
    const std::string message = ParseReply(response).Find("message")->AsString();
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_FALSE(message.empty());
    // Unlike the account routes, these put no prefix before the decoder's message.
    EXPECT_FALSE(message.starts_with("failed to decode request")) << message;
  }
  EXPECT_TRUE(analytics_->Calls().empty());
}

TEST_F(AnalyticsRoutesTest, SwitchesAndFlushAnswerAnyMethodOnceDone) {
  for (const std::string method : {"GET", "DELETE", "POST", "OPTIONS"}) {
    SCOPED_TRACE(method);
    // Cleared in each round, so the list compared below holds exactly the three calls of one
    // method.
    analytics_->ClearCalls();
    EXPECT_EQ(server_->Send(method, "/v1/analytics/disable").body, "{}");
    EXPECT_FALSE(analytics_->enabled());
    EXPECT_EQ(server_->Send(method, "/v1/analytics/enable").body, "{}");
    EXPECT_TRUE(analytics_->enabled());
    EXPECT_EQ(server_->Send(method, "/v1/analytics/flush").body, "{}");
    // Answered only after the service returned: the calls are there already.
    std::vector<std::string> operations;
    for (const AnalyticsCall& call : analytics_->Calls()) operations.push_back(call.operation);
    EXPECT_EQ(operations, (std::vector<std::string>{"SetEnabled", "SetEnabled", "Flush"}));
  }
}

TEST(AnalyticsRoutesWithoutServiceTest, AnswerThatTheServiceIsMissing) {
  std::unique_ptr<RunningServer> server = ServerWith(nullptr);
  const ClientResponse response = server->Send("POST", "/v1/analytics/event", "{}");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"message":"analytics service is not available"})");
}

// A service whose event intake waits until the test opens it.
class GatedAnalytics : public analytics::IAnalytics {
 public:
  void Close() override {}
  void Flush() override {}
  // The test feeds events straight to RemoteEvent, so no user is needed.
  std::shared_ptr<analytics::IAnalyticsUser> Identify(const analytics::User&) override {
    return nullptr;
  }
  // Blocks the calling thread until Open and counts the event only afterwards, so events_ tells
  // how many got through. The wait releases the mutex, which lets further callers queue up and
  // Open get in.
  void RemoteEvent(const analytics::RemoteEvent&) override {
    std::unique_lock lock(mu_);
    open_.wait(lock, [this] { return opened_; });
    ++events_;
    counted_.notify_all();
  }
  void RemoteIdentify(const analytics::RemoteIdentify&) override {}
  void RemoteSession(const analytics::RemoteSession&) override {}
  void SetEnabled(bool) override {}

  void Open() {
    std::lock_guard lock(mu_);
    // The gate stays open from here on, so events that arrive later pass without waiting.
    opened_ = true;
    open_.notify_all();
  }
  // Compares with >=, so events counted before this call suffice as well. Returns false if the
  // count is not reached within kWait.
  bool WaitForEvents(int count) {
    std::unique_lock lock(mu_);
    return counted_.wait_for(lock, kWait, [this, count] { return events_ >= count; });
  }

 private:
  // Guards opened_ and events_. Two conditions keep the groups apart: open_ wakes blocked events,
  // counted_ wakes the test.
  std::mutex mu_;
  std::condition_variable open_;
  std::condition_variable counted_;
  bool opened_ = false;
  int events_ = 0;
};

TEST(AnalyticsServiceRecordsTest, PendingRecordsAreBounded) {
  auto gated = std::make_shared<GatedAnalytics>();
  {
    AnalyticsService service(gated);
    // Calls the handler directly, without a server, so the time it takes to return shows whether
    // the caller had to wait.
    const auto post = [&service] {
      http::Request request;
      request.method = "POST";
      request.target = request.path = "/v1/analytics/event";
      request.body = "{}";
      http::Context ctx(std::move(request));
      service.OnEvent(ctx);
      return ctx.body();
    };
    // Up to the bound, records wait in the background and the answer comes at once.
    for (std::size_t i = 0; i < kMaxPendingAnalyticsRecords; ++i) ASSERT_EQ(post(), "{}");
    // Past it, the caller passes its record on itself, and so waits for the service.
    std::future<std::string> beyond = std::async(std::launch::async, post);
    // Still running after 50 ms means that this post is stuck at the closed gate. It needs the
    // thread that launch::async gives it; run here, it would block before Open is reached.
    EXPECT_EQ(beyond.wait_for(milliseconds(50)), std::future_status::timeout);
    gated->Open();
    EXPECT_EQ(beyond.get(), "{}");
  }
  // Destroying the routes' service passed on every record it had taken.
  EXPECT_TRUE(gated->WaitForEvents(static_cast<int>(kMaxPendingAnalyticsRecords) + 1));
}

// The real service behind the routes, uploading to a fake store found through a fake agent.
class AnalyticsRoutesServiceTest : public testing::Test {
 protected:
  AnalyticsRoutesServiceTest() : agent_(dir_.path()) {
    // The real service finds its store through the system's package repository, so the fake agent
    // has to offer one.
    testsupport::FakePackageTool apt;
    apt.present = true;
    apt.repository = "deb https://repo.kuv.app/apt stable main\n";
    agent_.SetTool(sysutil::PackageTool::kApt, apt);
    sysutil::LaunchConfig system = agent_.Config(dir_.path());
    system.store = store_.Settings();
    null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    util::LoggerOptions logger_options;
    logger_options.stderr_fd = null_fd_;
    logger_ = util::NewLogger(dir_.Join("logs"), false, logger_options).value();
    analytics::ServiceOptions options;
    options.report_interval = std::chrono::hours(1);  // reports only when asked
    service_ = analytics::NewService(logger_, system, Folder(), options);
    // Events posted to the routes belong to this user and session; "launcher-test" is looked for
    // in the uploaded batch.
    std::shared_ptr<analytics::IAnalyticsSession> session =
        service_->Identify({"launcher-test", {}})->NewSession({"control.system.session", {}});
    server_ = ServerWith(session);
  }
  // Takes things down from user to used: the server holds a session of the service, the service
  // logs, and the logger writes to the descriptor.
  ~AnalyticsRoutesServiceTest() override {
    server_.reset();
    service_->Close();
    logger_->Close();
    close(null_fd_);
  }

  std::string Folder() const { return dir_.Join("analytics"); }

  // Flushes until a batch holding `needle` reached the store: the record routes hand
  // their record over in a task, which may run after the flush.
  bool FlushUntilStoreHas(const std::string& needle) {
    return testsupport::WaitUntil(
        [&] {
          // Flushes again in each round, because a record that missed one flush goes out only with
          // a later one. All batches so far are searched, so a record uploaded earlier counts too.
          EXPECT_EQ(server_->Send("POST", "/v1/analytics/flush").body, "{}");
          for (const std::string& batch : store_.Batches()) {
            if (batch.find(needle) != std::string::npos) return true;
          }
          return false;
        },
        kWait, milliseconds(20));
  }

  testsupport::TempDir dir_;
  testsupport::FakeAgent agent_;
  testsupport::FakeStore store_;
  int null_fd_ = -1;
  std::shared_ptr<util::Logger> logger_;
  std::shared_ptr<analytics::IAnalytics> service_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(AnalyticsRoutesServiceTest, FlushSendsTheRecordsAndDisableStopsUploads) {
  EXPECT_EQ(server_->Send("POST", "/v1/analytics/event", R"({"identifier":"platform.first"})").body,
            "{}");
  ASSERT_TRUE(FlushUntilStoreHas(R"("identifier":"platform.first")"));
  const std::string batch = store_.Batches().back();
  // The platform's event went out as the control's user, within the control's session.
  EXPECT_NE(batch.find(R"({"user_id":"launcher-test","identifier":"platform.first")"),
            std::string::npos)
      << batch;

  EXPECT_EQ(server_->Send("GET", "/v1/analytics/disable").body, "{}");
  // The switch is stored on disk by the time the request is answered.
  EXPECT_EQ(testsupport::ReadFile(Folder() + "/config.json"), "{\n    \"enabled\": false\n}");
  // Taken after uploads were switched off, so any later growth would be an upload that should not
  // happen.
  const std::size_t uploaded = store_.Batches().size();
  EXPECT_EQ(server_->Send("POST", "/v1/analytics/event", R"({"identifier":"platform.off"})").body,
            "{}");
  // While uploading is off not even the session's heartbeat goes out.
  EXPECT_EQ(server_->Send("POST", "/v1/analytics/flush").body, "{}");
  // The event's task may run after the first flush, so a second one gives a late record its chance
  // to show up.
  EXPECT_EQ(server_->Send("POST", "/v1/analytics/flush").body, "{}");
  EXPECT_EQ(store_.Batches().size(), uploaded);

  EXPECT_EQ(server_->Send("DELETE", "/v1/analytics/enable").body, "{}");
  EXPECT_EQ(testsupport::ReadFile(Folder() + "/config.json"), "{\n    \"enabled\": true\n}");
  EXPECT_EQ(server_->Send("POST", "/v1/analytics/event", R"({"identifier":"platform.on"})").body,
            "{}");
  // Passes only if switching back on resumes uploads in the same running service, without a
  // restart.
  EXPECT_TRUE(FlushUntilStoreHas(R"("identifier":"platform.on")"));
}

}  // namespace
}  // namespace web
