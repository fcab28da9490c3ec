/*
 * Turns calls on a user or session handle into records queued on the one service they share. A
 * user handle puts its own distinct id on each record, and a session handle adds its session id,
 * so that events and child sessions point back to it. Later property changes and the end of a
 * session are queued as further session records under the same ids.
 */
#include "analytics/handles.h"

#include <utility>

#include "analytics/analytics_service.h"

namespace analytics {

AnalyticsUser::AnalyticsUser(std::shared_ptr<Analytics> service, std::string user_distinct_id)
    : service_(std::move(service)), user_distinct_id_(std::move(user_distinct_id)) {}

void AnalyticsUser::Event(const analytics::Event& event) {
  service_->QueueEvent(user_distinct_id_, event.id, "", event.properties);
}

std::shared_ptr<IAnalytics> AnalyticsUser::GetAnalytics() { return service_; }

std::shared_ptr<IAnalyticsSession> AnalyticsUser::NewSession(const analytics::Session& session) {
  SessionRef ref{user_distinct_id_, service_->RandomDistinctID(), session.id, ""};
  // Queue first: the next line moves `ref` into the handle, which would leave nothing to name the
  // session here.
  service_->QueueSession(ref, false, session.properties);
  return std::make_shared<AnalyticsSession>(shared_from_this(), std::move(ref));
}

void AnalyticsUser::SetProperties(const Properties& properties) {
  service_->QueueIdentify(user_distinct_id_, properties);
}

AnalyticsSession::AnalyticsSession(std::shared_ptr<AnalyticsUser> user, SessionRef session)
    : user_(std::move(user)), session_(std::move(session)) {}

void AnalyticsSession::End() { user_->service().QueueSession(session_, true, Properties{}); }

void AnalyticsSession::Event(const analytics::Event& event) {
  user_->service().QueueEvent(session_.user_id, event.id, session_.session_id, event.properties);
}

std::shared_ptr<IAnalyticsUser> AnalyticsSession::GetUser() { return user_; }

std::shared_ptr<IAnalyticsSession> AnalyticsSession::NewSession(const analytics::Session& session) {
  Analytics& service = user_->service();
  // The child keeps the user id and takes this session's id as parent: opened from session S1, a
  // child S2 is queued with parent S1.
  SessionRef child{session_.user_id, service.RandomDistinctID(), session.id, session_.session_id};
  service.QueueSession(child, false, session.properties);
  return std::make_shared<AnalyticsSession>(user_, std::move(child));
}

void AnalyticsSession::SetProperties(const Properties& properties) {
  user_->service().QueueSession(session_, false, properties);
}

}  // namespace analytics
