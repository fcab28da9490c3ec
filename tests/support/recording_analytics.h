// An analytics service that keeps every call made on it, on its user handles and on its
// session handles, in call order, so tests can check what a component reported. Remote
// records are kept exactly as passed in: no defaults are filled and nothing is sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/analytics.h"

namespace testsupport {

// The record a call would make the real service queue; kControl for calls that queue
// none (Close, Flush, SetEnabled).
enum class AnalyticsRecordKind { kIdentify, kEvent, kSession, kControl };

struct AnalyticsCall {
  AnalyticsRecordKind kind = AnalyticsRecordKind::kControl;
  // The operation's name: "Identify", "RemoteIdentify", "RemoteEvent", "RemoteSession",
  // "Event", "NewSession", "SetProperties", "End", "Close", "Flush" or "SetEnabled".
  std::string operation;
  std::string user_id;
  // The session a session record is about; empty for other records.
  std::string session_id;
  // For an event: the session it happened in. For a session: its parent.
  std::string parent_session_id;
  // The event's or the session's identifier.
  std::string identifier;
  analytics::Properties properties;
  bool ended = false;
  // The value passed to SetEnabled.
  bool enabled = false;
};

class RecordingAnalytics : public analytics::IAnalytics,
                           public std::enable_shared_from_this<RecordingAnalytics> {
 public:
  // Handles keep the service alive, so it is always held by a shared_ptr.
  static std::shared_ptr<RecordingAnalytics> Create();

  void Close() override;
  void Flush() override;
  std::shared_ptr<analytics::IAnalyticsUser> Identify(const analytics::User& user) override;
  void RemoteEvent(const analytics::RemoteEvent& event) override;
  void RemoteIdentify(const analytics::RemoteIdentify& identify) override;
  void RemoteSession(const analytics::RemoteSession& session) override;
  void SetEnabled(bool enabled) override;

  // A session to hand to the component under test: identifies `user_id` and opens a
  // top-level session with `identifier` (both calls are recorded).
  std::shared_ptr<analytics::IAnalyticsSession> NewRootSession(
      const std::string& identifier = "control.system.session",
      const std::string& user_id = "launcher-test");

  // Every call so far, in order.
  std::vector<AnalyticsCall> Calls() const;
  std::vector<AnalyticsCall> Events() const;
  std::vector<AnalyticsCall> EventsNamed(std::string_view identifier) const;
  // Session records (opened, updated or ended) with this identifier.
  std::vector<AnalyticsCall> SessionsNamed(std::string_view identifier) const;
  // Waits for the first call that matches; nullopt on time-out.
  std::optional<AnalyticsCall> WaitFor(const std::function<bool(const AnalyticsCall&)>& match,
                                       std::chrono::milliseconds timeout) const;
  std::optional<AnalyticsCall> WaitForEvent(std::string_view identifier,
                                            std::chrono::milliseconds timeout) const;
  void ClearCalls();
  // The last value given to SetEnabled; true before any.
  bool enabled() const;
  int close_count() const;

  // Used by the handles.
  void Record(AnalyticsCall call);
  std::string NextSessionId();

 private:
  RecordingAnalytics() = default;

  std::vector<AnalyticsCall> Matching(const std::function<bool(const AnalyticsCall&)>& match) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<AnalyticsCall> calls_;
  int next_session_ = 0;
  bool enabled_ = true;
  int close_count_ = 0;
};

}  // namespace testsupport
