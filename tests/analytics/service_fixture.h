// A service under test with its peers: a local agent that names the store, the store
// as a FakeHttpServer, a logger whose lines the test reads back, and a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/service.h"
#include "support/fake_agent.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "util/logger.h"

namespace analytics {

// One entry of an uploaded batch.
struct SentEntry {
  std::string type;
  std::string value;  // compact JSON text
  friend bool operator==(const SentEntry&, const SentEntry&) = default;
  friend void PrintTo(const SentEntry& entry, std::ostream* out) {
    *out << entry.type << " " << entry.value;
  }
};

class ServiceTest : public testing::Test {
 protected:
  ServiceTest();
  ~ServiceTest() override;

  // Options with a fixed clock and a tick far away, so reports come from Flush.
  ServiceOptions Options() const;
  std::shared_ptr<IAnalytics> Start(ServiceOptions options);
  std::shared_ptr<IAnalytics> Start() { return Start(Options()); }

  // The store answers batch uploads with this reply from now on.
  void StoreAnswers(testsupport::Reply reply);
  std::vector<testsupport::RecordedRequest> Uploads() const;
  // The entries of the n-th upload.
  std::vector<SentEntry> Sent(size_t n) const;
  bool WaitForUploads(size_t count) const;

  // Everything logged so far.
  std::string Log() const;
  // Names of the entries in the service's folder, sorted.
  std::vector<std::string> FolderNames() const;
  std::string folder() const { return dir_.Join("analytics"); }

  testsupport::TempDir dir_;
  testsupport::FakeAgent agent_;
  testsupport::FakeHttpServer store_;
  sysutil::LaunchConfig config_;
  int quiet_stderr_ = -1;
  std::shared_ptr<util::Logger> logger_;
};

// The session id behind a handle the service gave out.
std::string SessionID(const std::shared_ptr<IAnalyticsSession>& session);

}  // namespace analytics
