/*
 * Passes each event's id through a shared gate before forwarding the event, so a matching report
 * blocks its thread until Open is called, while other ids go straight through.
 */
#include "support/gated_session.h"

#include <utility>

namespace testsupport {

bool EventGate::WaitUntilHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [this] { return held_ > 0; });
}

void EventGate::Open() {
  {
    const std::lock_guard lock(mu_);
    open_ = true;
  }
  changed_.notify_all();
}

void EventGate::Pass(const std::string& identifier) {
  if (identifier != identifier_) return;
  std::unique_lock lock(mu_);
  // Never lowered, so WaitUntilHeld still succeeds after the caller was released. A report
  // arriving after Open is counted too but does not wait.
  ++held_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return open_; });
}

void GatedSession::Event(const analytics::Event& event) {
  gate_->Pass(event.id);
  inner_->Event(event);
}

std::shared_ptr<analytics::IAnalyticsSession> GatedSession::NewSession(
    const analytics::Session& session) {
  return std::make_shared<GatedSession>(inner_->NewSession(session), gate_);
}

}  // namespace testsupport
