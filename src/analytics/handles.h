// The user and session handles. They hold only what names them; every operation
// queues a record through the service.
#pragma once

#include <memory>
#include <string>

#include "analytics/analytics.h"
#include "analytics/wire_records.h"

namespace analytics {

// A forward declaration is enough here, since this header only holds a pointer and returns a
// reference.
class Analytics;

// Must be owned by a std::shared_ptr before NewSession is called: that method hands
// shared_from_this() to the new session, which throws std::bad_weak_ptr on an object without such
// an owner.
class AnalyticsUser final : public IAnalyticsUser,
                            public std::enable_shared_from_this<AnalyticsUser> {
 public:
  AnalyticsUser(std::shared_ptr<Analytics> service, std::string user_distinct_id);

  void Event(const analytics::Event& event) override;
  std::shared_ptr<IAnalytics> GetAnalytics() override;
  std::shared_ptr<IAnalyticsSession> NewSession(const analytics::Session& session) override;
  void SetProperties(const Properties& properties) override;

  // The reference is good only while this handle, or another owner of the service, lives.
  Analytics& service() const { return *service_; }
  const std::string& user_distinct_id() const { return user_distinct_id_; }

 private:
  const std::shared_ptr<Analytics> service_;
  const std::string user_distinct_id_;
};

class AnalyticsSession final : public IAnalyticsSession {
 public:
  AnalyticsSession(std::shared_ptr<AnalyticsUser> user, SessionRef session);

  void End() override;
  void Event(const analytics::Event& event) override;
  std::shared_ptr<IAnalyticsUser> GetUser() override;
  std::shared_ptr<IAnalyticsSession> NewSession(const analytics::Session& session) override;
  void SetProperties(const Properties& properties) override;

  const SessionRef& session() const { return session_; }

 private:
  // Owning the user also keeps the service alive, so a session handle works after the caller drops
  // both.
  const std::shared_ptr<AnalyticsUser> user_;
  const SessionRef session_;
};

}  // namespace analytics
