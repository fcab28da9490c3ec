/*
 * Turns each call on the service, a user handle or a session handle into an AnalyticsCall and
 * appends it to one list, which tests query or wait on. Identify gives a user, whose NewSession
 * gives a session, which can open child sessions. Each handle holds a strong reference to the one
 * above it, up to the service, while the service keeps plain records and no handles, so there is
 * no cycle. The list, the counters and the enabled flag share mu_, and Record wakes the waiters
 * after each append.
 */
#include "support/recording_analytics.h"

#include <utility>

namespace testsupport {
namespace {

// NewSession calls shared_from_this, so an instance must be owned by a shared_ptr, as Identify
// makes it.
class RecordingUser : public analytics::IAnalyticsUser,
                      public std::enable_shared_from_this<RecordingUser> {
 public:
  RecordingUser(std::shared_ptr<RecordingAnalytics> service, std::string user_id)
      : service_(std::move(service)), user_id_(std::move(user_id)) {}

  void Event(const analytics::Event& event) override;
  std::shared_ptr<analytics::IAnalytics> GetAnalytics() override { return service_; }
  std::shared_ptr<analytics::IAnalyticsSession> NewSession(
      const analytics::Session& session) override;
  void SetProperties(const analytics::Properties& properties) override;

  const std::shared_ptr<RecordingAnalytics>& service() const { return service_; }
  const std::string& user_id() const { return user_id_; }

 private:
  const std::shared_ptr<RecordingAnalytics> service_;
  const std::string user_id_;
};

class RecordingSession : public analytics::IAnalyticsSession {
 public:
  RecordingSession(std::shared_ptr<RecordingUser> user, std::string session_id,
                   std::string parent_session_id, std::string identifier)
      : user_(std::move(user)),
        session_id_(std::move(session_id)),
        parent_session_id_(std::move(parent_session_id)),
        identifier_(std::move(identifier)) {}

  // The record carries no properties, not even those given at the opening; a test that wants them
  // has to look at the "NewSession" record.
  void End() override { user_->service()->Record(SessionCall("End", {}, /*ended=*/true)); }

  void Event(const analytics::Event& event) override {
    AnalyticsCall call;
    call.kind = AnalyticsRecordKind::kEvent;
    call.operation = "Event";
    call.user_id = user_->user_id();
    // For an event this field names the session it happened in, so this session's own id goes
    // here, not its parent's, and session_id stays empty.
    call.parent_session_id = session_id_;
    call.identifier = event.id;
    call.properties = event.properties;
    user_->service()->Record(std::move(call));
  }

  std::shared_ptr<analytics::IAnalyticsUser> GetUser() override { return user_; }

  std::shared_ptr<analytics::IAnalyticsSession> NewSession(
      const analytics::Session& session) override {
    // The child gets this session's id as its parent: opened from "session-1", it may become
    // "session-2" with parent "session-1".
    return Open(user_, session_id_, session);
  }

  void SetProperties(const analytics::Properties& properties) override {
    user_->service()->Record(SessionCall("SetProperties", properties, /*ended=*/false));
  }

  // Records the session's opening and returns its handle.
  static std::shared_ptr<RecordingSession> Open(const std::shared_ptr<RecordingUser>& user,
                                                const std::string& parent_session_id,
                                                const analytics::Session& session) {
    // The id is generated here, while session.id from the caller is the identifier, which several
    // sessions may share. Taking the id and recording the opening are two separate locked steps,
    // so with concurrent openings the records need not be in the order of the numbers.
    auto handle = std::make_shared<RecordingSession>(user, user->service()->NextSessionId(),
                                                     parent_session_id, session.id);
    user->service()->Record(handle->SessionCall("NewSession", session.properties, false));
    return handle;
  }

 private:
  // Every record repeats the session's ids and identifier, so that SessionsNamed finds its
  // opening, updates and end alike.
  AnalyticsCall SessionCall(std::string operation, const analytics::Properties& properties,
                            bool ended) const {
    AnalyticsCall call;
    call.kind = AnalyticsRecordKind::kSession;
    call.operation = std::move(operation);
    call.user_id = user_->user_id();
    call.session_id = session_id_;
    call.parent_session_id = parent_session_id_;
    call.identifier = identifier_;
    call.properties = properties;
    call.ended = ended;
    return call;
  }

  const std::shared_ptr<RecordingUser> user_;
  const std::string session_id_;
  const std::string parent_session_id_;
  const std::string identifier_;
};

// An event sent on the user belongs to no session, so parent_session_id stays empty; that tells it
// from one sent on a session.
void RecordingUser::Event(const analytics::Event& event) {
  AnalyticsCall call;
  call.kind = AnalyticsRecordKind::kEvent;
  call.operation = "Event";
  call.user_id = user_id_;
  call.identifier = event.id;
  call.properties = event.properties;
  service_->Record(std::move(call));
}

std::shared_ptr<analytics::IAnalyticsSession> RecordingUser::NewSession(
    const analytics::Session& session) {
  // The empty parent id marks a top-level session.
  return RecordingSession::Open(shared_from_this(), "", session);
}

void RecordingUser::SetProperties(const analytics::Properties& properties) {
  AnalyticsCall call;
  // Setting properties on a user counts as an identify record; the operation name tells it from a
  // call to Identify.
  call.kind = AnalyticsRecordKind::kIdentify;
  call.operation = "SetProperties";
  call.user_id = user_id_;
  call.properties = properties;
  service_->Record(std::move(call));
}

// The kind is left at its default, kControl.
AnalyticsCall ControlCall(std::string operation) {
  AnalyticsCall call;
  call.operation = std::move(operation);
  return call;
}

}  // namespace

std::shared_ptr<RecordingAnalytics> RecordingAnalytics::Create() {
  // The constructor is private, so make_shared cannot reach it. Identify needs shared ownership
  // for shared_from_this.
  return std::shared_ptr<RecordingAnalytics>(new RecordingAnalytics());
}

void RecordingAnalytics::Close() {
  {
    // The lock ends before Record, which takes the same non-recursive mutex. Counting first means
    // that a test which has waited for the "Close" record also sees it in close_count.
    const std::lock_guard<std::mutex> lock(mu_);
    ++close_count_;
  }
  Record(ControlCall("Close"));
}

void RecordingAnalytics::Flush() { Record(ControlCall("Flush")); }

std::shared_ptr<analytics::IAnalyticsUser> RecordingAnalytics::Identify(
    const analytics::User& user) {
  AnalyticsCall call;
  call.kind = AnalyticsRecordKind::kIdentify;
  call.operation = "Identify";
  call.user_id = user.id;
  call.properties = user.properties;
  Record(std::move(call));
  // Each call makes a new handle, even for a user id seen before.
  return std::make_shared<RecordingUser>(shared_from_this(), user.id);
}

void RecordingAnalytics::RemoteEvent(const analytics::RemoteEvent& event) {
  AnalyticsCall call;
  call.kind = AnalyticsRecordKind::kEvent;
  call.operation = "RemoteEvent";
  call.user_id = event.user_id;
  call.parent_session_id = event.parent_session_id;
  call.identifier = event.identifier;
  // ToTable brings the remote properties into the form that the handles' records use, so tests
  // compare both in the same way.
  call.properties = analytics::ToTable(event.properties);
  Record(std::move(call));
}

void RecordingAnalytics::RemoteIdentify(const analytics::RemoteIdentify& identify) {
  AnalyticsCall call;
  call.kind = AnalyticsRecordKind::kIdentify;
  call.operation = "RemoteIdentify";
  call.user_id = identify.user_id;
  call.properties = analytics::ToTable(identify.properties);
  Record(std::move(call));
}

void RecordingAnalytics::RemoteSession(const analytics::RemoteSession& session) {
  AnalyticsCall call;
  call.kind = AnalyticsRecordKind::kSession;
  call.operation = "RemoteSession";
  call.user_id = session.user_id;
  // The ids are the caller's own; NextSessionId is not involved.
  call.session_id = session.session_id;
  call.parent_session_id = session.parent_session_id;
  call.identifier = session.identifier;
  call.properties = analytics::ToTable(session.properties);
  call.ended = session.ended;
  Record(std::move(call));
}

void RecordingAnalytics::SetEnabled(bool enabled) {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    // The flag is only stored for enabled() to report: calls made while it is false are still
    // recorded.
    enabled_ = enabled;
  }
  AnalyticsCall call = ControlCall("SetEnabled");
  call.enabled = enabled;
  Record(std::move(call));
}

std::shared_ptr<analytics::IAnalyticsSession> RecordingAnalytics::NewRootSession(
    const std::string& identifier, const std::string& user_id) {
  // The user handle is a temporary, but the session keeps it alive. With the default arguments
  // this leaves two records, "Identify" for "launcher-test" and then "NewSession".
  return Identify({user_id, {}})->NewSession({identifier, {}});
}

std::vector<AnalyticsCall> RecordingAnalytics::Calls() const {
  const std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so a test can walk it while other threads go on recording.
  return calls_;
}

std::vector<AnalyticsCall> RecordingAnalytics::Events() const {
  return Matching(
      [](const AnalyticsCall& call) { return call.kind == AnalyticsRecordKind::kEvent; });
}

std::vector<AnalyticsCall> RecordingAnalytics::EventsNamed(std::string_view identifier) const {
  return Matching([&](const AnalyticsCall& call) {
    return call.kind == AnalyticsRecordKind::kEvent && call.identifier == identifier;
  });
}

std::vector<AnalyticsCall> RecordingAnalytics::SessionsNamed(std::string_view identifier) const {
  // One session gives several entries: opened, updated once and ended, it appears three times.
  return Matching([&](const AnalyticsCall& call) {
    return call.kind == AnalyticsRecordKind::kSession && call.identifier == identifier;
  });
}

std::optional<AnalyticsCall> RecordingAnalytics::WaitFor(
    const std::function<bool(const AnalyticsCall&)>& match,
    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<AnalyticsCall> found;
  // The predicate is checked before the first wait, so a call recorded earlier is found at once,
  // and each wake-up scans again from the oldest. It runs with mu_ held, so `match` must not call
  // back into this object. The match is copied out, since calls_ may change once the lock is gone.
  changed_.wait_for(lock, timeout, [&] {
    for (const AnalyticsCall& call : calls_) {
      if (match(call)) {
        found = call;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<AnalyticsCall> RecordingAnalytics::WaitForEvent(
    std::string_view identifier, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const AnalyticsCall& call) {
        return call.kind == AnalyticsRecordKind::kEvent && call.identifier == identifier;
      },
      timeout);
}

void RecordingAnalytics::ClearCalls() {
  const std::lock_guard<std::mutex> lock(mu_);
  // Only the records go. The session counter, the enabled flag and the close count stay, so later
  // session ids do not repeat earlier ones. Clearing before an action keeps WaitFor from finding
  // an older match.
  calls_.clear();
}

bool RecordingAnalytics::enabled() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return enabled_;
}

int RecordingAnalytics::close_count() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return close_count_;
}

void RecordingAnalytics::Record(AnalyticsCall call) {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    // The append happens under the mutex that WaitFor holds while it checks, so a waiter cannot
    // miss it between its check and its sleep.
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

std::string RecordingAnalytics::NextSessionId() {
  const std::lock_guard<std::mutex> lock(mu_);
  // Increments first, so the ids start at "session-1".
  return "session-" + std::to_string(++next_session_);
}

std::vector<AnalyticsCall> RecordingAnalytics::Matching(
    const std::function<bool(const AnalyticsCall&)>& match) const {
  const std::lock_guard<std::mutex> lock(mu_);
  std::vector<AnalyticsCall> out;
  for (const AnalyticsCall& call : calls_) {
    // `match` runs with mu_ held, so it must not call a method of this object that locks.
    if (match(call)) out.push_back(call);
  }
  return out;
}

}  // namespace testsupport
