// The service behind IAnalytics; the handles queue their records through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/report_loop.h"
#include "analytics/service.h"
#include "analytics/wire_records.h"
#include "sysutil/launch_config.h"
#include "util/logger.h"

namespace analytics {

class Analytics final : public IAnalytics, public std::enable_shared_from_this<Analytics> {
 public:
  Analytics(std::shared_ptr<util::Logger> logger, sysutil::LaunchConfig system,
            std::string directory, ServiceOptions options);
  // Ends the report loop; nothing is reported (that is Close's work).
  ~Analytics() override;
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // Creates the folder, reads "config.json" and starts the report loop.
  void Start();

  void Close() override;
  void Flush() override;
  std::shared_ptr<IAnalyticsUser> Identify(const User& user) override;
  void RemoteEvent(const analytics::RemoteEvent& event) override;
  void RemoteIdentify(const analytics::RemoteIdentify& identify) override;
  void RemoteSession(const analytics::RemoteSession& session) override;
  void SetEnabled(bool enabled) override;

  // Queueing, for the handles and the remote records, with Properties or
  // RemoteProperties. The record's time is now; a record that cannot be encoded is logged
  // and dropped.
  template <typename PropertySource>
  void QueueIdentify(const std::string& user_id, const PropertySource& properties);
  template <typename PropertySource>
  void QueueEvent(const std::string& user_id, const std::string& identifier,
                  const std::string& parent_session_id, const PropertySource& properties);
  template <typename PropertySource>
  void QueueSession(const SessionRef& session, bool ended, const PropertySource& properties);

  // A new session id: a version-4 UUID, or 36 random letters when none can be had.
  std::string RandomDistinctID();

 private:
  // Sets the record's time and properties and encodes it; what cannot be encoded is
  // logged, and the record is dropped (empty result) with `failure` around the cause.
  template <typename Record, typename PropertySource>
  std::optional<std::string> Encode(Record record, const PropertySource& properties,
                                    const char* failure) const;
  // Runs `update` and adds the encoded record to the queue, both under `mu_`; asks for
  // an early report once the queue has grown past the mark.
  void Append(std::string_view type, std::string text, const std::function<void()>& update);
  void RequestEarlyReport();
  // Takes the queue and the heartbeats under `mu_`, then sends without it. Reports run
  // one at a time (`report_mu_`).
  void Report();
  // `end`, when set, bounds the whole report (saved batches and this one); otherwise
  // each part gets the upload time limit.
  void Report(std::optional<std::chrono::steady_clock::time_point> end, std::stop_token stop);
  void UploadOrSave(const RequestBatch& batch,
                    std::optional<std::chrono::steady_clock::time_point> end, std::stop_token stop);

  std::chrono::system_clock::time_point Now() const;
  // "analytics: <message>" at ERROR.
  void LogError(const util::Error& err) const;
  void LogErrors(const std::vector<util::Error>& errors) const;
  // The message alone at ERROR.
  void LogErr(const util::Error& err) const;

  const std::shared_ptr<util::Logger> logger_;
  const sysutil::LaunchConfig system_;
  const std::string directory_;
  const ServiceOptions options_;

  // Taken before `mu_`, never while holding it.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex report_mu_;
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
  // Cuts short the uploads of reports made before Close.
  std::stop_source abort_uploads_;

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;
  std::string last_user_distinct_id_;
  std::optional<SessionRef> first_session_;
  std::map<std::string, SessionRef> sessions_;
  std::vector<RequestBatchEntry> queue_;
  std::uint64_t queue_bytes_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t total_count_ = 0;
  bool enabled_ = true;

  // Last: its thread reports through the members above and ends before they go away.
  std::unique_ptr<ReportLoop> loop_;
};

}  // namespace analytics
