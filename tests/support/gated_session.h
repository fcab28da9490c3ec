// An analytics session that holds whoever reports one chosen event until the test opens
// the gate: a stand-in for work stuck where no stop request reaches it (a read from a
// dead file system, a peer that never answers). Sessions opened from it are gated too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "analytics/analytics.h"

namespace testsupport {

class EventGate {
 public:
  // Holds reports of the event `identifier`.
  explicit EventGate(std::string identifier) : identifier_(std::move(identifier)) {}

  // Until a caller is held; false on time-out.
  bool WaitUntilHeld(std::chrono::milliseconds timeout);
  // Lets every held caller and every later one through.
  void Open();
  // Called by the sessions: waits while the gate is closed for `identifier`.
  void Pass(const std::string& identifier);

 private:
  const std::string identifier_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int held_ = 0;
};

class GatedSession final : public analytics::IAnalyticsSession {
 public:
  GatedSession(std::shared_ptr<analytics::IAnalyticsSession> inner, std::shared_ptr<EventGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  void End() override { inner_->End(); }
  void Event(const analytics::Event& event) override;
  std::shared_ptr<analytics::IAnalyticsUser> GetUser() override { return inner_->GetUser(); }
  std::shared_ptr<analytics::IAnalyticsSession> NewSession(
      const analytics::Session& session) override;
  void SetProperties(const analytics::Properties& properties) override {
    inner_->SetProperties(properties);
  }

 private:
  const std::shared_ptr<analytics::IAnalyticsSession> inner_;
  const std::shared_ptr<EventGate> gate_;
};

}  // namespace testsupport
