/*
 * Builds the surroundings of an analytics service for tests and reads back what it did. The
 * constructor points the configuration at a fake store and a fake package tool, and logs into a
 * temporary folder. Start creates the service from these parts; Uploads, Sent, Log and FolderNames
 * then show its effects.
 */
#include "service_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "analytics/handles.h"
#include "local_zone.h"
#include "util/json.h"

namespace analytics {
namespace {

testsupport::FakePackageTool ProductionApt() {
  testsupport::FakePackageTool apt;
  apt.present = true;
  apt.info_stdout = "kuv:\n  Installed: 1.0\n  Candidate: 1.0\n";
  apt.repository = "deb https://repo.kuv.app/apt stable main\n";
  return apt;
}

}  // namespace

// agent_ takes its path from dir_, so dir_ must be declared first.
ServiceTest::ServiceTest() : agent_(dir_.path()) {
  agent_.SetTool(sysutil::PackageTool::kApt, ProductionApt());
  config_ = agent_.Config(dir_.path());
  // Both addresses lead to the same fake store, with staging under a path prefix of its own.
  config_.store.production_url = store_.url();
  config_.store.staging_url = store_.url() + "/staging";
  config_.store.connect_timeout = std::chrono::milliseconds(2'000);
  config_.store.timeout = std::chrono::milliseconds(10'000);
  StoreAnswers(testsupport::Reply::Json(200, "{}"));

  // The logger's stderr output goes to /dev/null; Log reads the files under "logs".
  quiet_stderr_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  util::LoggerOptions options;
  options.stderr_fd = quiet_stderr_;
  util::Result<std::shared_ptr<util::Logger>> logger =
      util::NewLogger(dir_.Join("logs"), false, options);
  // gtest's ASSERT macros cannot be used in a constructor, so the check below guards the access.
  EXPECT_TRUE(logger.ok()) << logger.error().Message();
  if (logger.ok()) logger_ = *logger;
}

ServiceTest::~ServiceTest() {
  // The logger is released before the descriptor it was given is closed.
  logger_.reset();
  if (quiet_stderr_ >= 0) ::close(quiet_stderr_);
}

ServiceOptions ServiceTest::Options() const {
  ServiceOptions options;
  // An hour keeps periodic reports out of a test's way.
  options.report_interval = std::chrono::hours(1);
  options.now = [] { return FixedTime(); };
  return options;
}

std::shared_ptr<IAnalytics> ServiceTest::Start(ServiceOptions options) {
  return NewService(logger_, config_, folder(), std::move(options));
}

void ServiceTest::StoreAnswers(testsupport::Reply reply) {
  store_.Handle("PUT", "/v1/analytics/batch", std::move(reply));
}

std::vector<testsupport::RecordedRequest> ServiceTest::Uploads() const {
  return store_.RequestsTo("PUT", "/v1/analytics/batch");
}

std::vector<SentEntry> ServiceTest::Sent(size_t n) const {
  const std::vector<testsupport::RecordedRequest> uploads = Uploads();
  if (n >= uploads.size()) {
    // Records the failure but lets the caller go on, with an empty list.
    ADD_FAILURE() << "no upload " << n << " (" << uploads.size() << " made)";
    return {};
  }
  util::Result<util::JsonValue> batch = util::ParseJSON(uploads[n].body);
  if (!batch.ok()) {
    ADD_FAILURE() << batch.error().Message() << " in " << uploads[n].body;
    return {};
  }
  std::vector<SentEntry> entries;
  if (const util::JsonValue* list = batch->Find("batch"); list != nullptr) {
    for (const util::JsonValue& entry : list->AsArray()) {
      // Values are encoded back to text so that tests can compare plain strings.
      entries.push_back(
          {entry.Find("type")->AsString(), util::EncodeJSON(*entry.Find("value")).value()});
    }
  }
  return entries;
}

bool ServiceTest::WaitForUploads(size_t count) const {
  return store_.WaitForRequests(count, std::chrono::seconds(20));
}

std::string ServiceTest::Log() const {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Join("logs"))) {
    text += testsupport::ReadFile(entry.path().string());
  }
  return text;
}

std::vector<std::string> ServiceTest::FolderNames() const {
  std::vector<std::string> names;
  // With an error code a missing folder gives an empty list instead of an exception.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder(), ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string SessionID(const std::shared_ptr<IAnalyticsSession>& session) {
  // A cast to a reference throws std::bad_cast if the session is of another type.
  return dynamic_cast<const AnalyticsSession&>(*session).session().session_id;
}

}  // namespace analytics
