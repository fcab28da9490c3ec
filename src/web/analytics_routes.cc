/*
 * Takes analytics records and switches over HTTP and applies them to one shared analytics service.
 * The three record routes go through HandOver, which decodes the body, gives the record to RunTask
 * and answers; RunTask either posts it to the pool or runs it at once, with pending_ as the shared
 * count that decides. Enable, disable and flush skip the pool and call the service on the
 * request's own thread.
 */
#include "web/analytics_routes.h"

#include <utility>

#include "web/reply.h"
#include "web/route_helpers.h"

namespace web {
namespace {

// The remote calls only queue a record under the service's lock: one thread covers the
// usual trickle, and a second keeps a burst from waiting behind a slow log line.
constexpr std::size_t kMinTaskThreads = 1;
constexpr std::size_t kMaxTaskThreads = 2;

}  // namespace

AnalyticsService::AnalyticsService(std::shared_ptr<analytics::IAnalytics> analytics)
    : analytics_(std::move(analytics)), tasks_(kMinTaskThreads, kMaxTaskThreads) {}

AnalyticsService::~AnalyticsService() { tasks_.Shutdown(); }

bool AnalyticsService::Available(http::Context& ctx) const {
  if (analytics_) return true;
  ReplyMessage(ctx, 500, "analytics service is not available");
  return false;
}

void AnalyticsService::RunTask(std::function<void()> task) {
  // fetch_add returns the count before this task: at 1023 the task is posted, at 1024 it runs here
  // and its own increment is taken back first. Adding before comparing gives simultaneous requests
  // different counts, so two of them cannot both take the last place.
  if (pending_.fetch_add(1) >= kMaxPendingAnalyticsRecords) {
    pending_.fetch_sub(1);
    task();
    return;
  }
  // The task reaches pending_ through this, so the object must outlive it; the shutdown in the
  // destructor sees to that. The count drops only after the task has run, so a running record
  // still counts as pending.
  tasks_.Post([this, task = std::move(task)] {
    task();
    pending_.fetch_sub(1);
  });
}

template <typename Record>
void AnalyticsService::HandOver(http::Context& ctx,
                                void (analytics::IAnalytics::*pass)(const Record&)) {
  if (!Available(ctx)) return;
  Record record;
  if (util::Error err = DecodeRequestBody(
          ctx.request().body, analytics::JsonShapeOf(&record),
          [&record](const util::JsonValue& v) { return analytics::DecodeJSON(v, &record); })) {
    ReplyMessage(ctx, 400, err.Message());
    return;
  }
  // The record moves into the task and the service pointer is copied, because this stack frame may
  // be gone when a pool thread runs it.
  RunTask(
      [analytics = analytics_, pass, record = std::move(record)] { ((*analytics).*pass)(record); });
  ReplyDone(ctx);
}

void AnalyticsService::OnIdentify(http::Context& ctx) {
  HandOver<analytics::RemoteIdentify>(ctx, &analytics::IAnalytics::RemoteIdentify);
}

void AnalyticsService::OnEvent(http::Context& ctx) {
  HandOver<analytics::RemoteEvent>(ctx, &analytics::IAnalytics::RemoteEvent);
}

void AnalyticsService::OnSession(http::Context& ctx) {
  HandOver<analytics::RemoteSession>(ctx, &analytics::IAnalytics::RemoteSession);
}

void AnalyticsService::OnEnable(http::Context& ctx) {
  if (!Available(ctx)) return;
  analytics_->SetEnabled(true);
  ReplyDone(ctx);
}

void AnalyticsService::OnDisable(http::Context& ctx) {
  if (!Available(ctx)) return;
  analytics_->SetEnabled(false);
  ReplyDone(ctx);
}

void AnalyticsService::OnFlush(http::Context& ctx) {
  if (!Available(ctx)) return;
  analytics_->Flush();
  ReplyDone(ctx);
}

void RegisterAnalytics(const http::RouteGroup& root,
                       std::shared_ptr<analytics::IAnalytics> analytics) {
  auto service = std::make_shared<AnalyticsService>(std::move(analytics));
  const auto any = [&root, &service](const char* path,
                                     void (AnalyticsService::*handler)(http::Context&)) {
    // The handler copies the shared pointer, so the service lives as long as a registered route
    // holds it; the outer references are used only during registration.
    root.Any(path, [service, handler](http::Context& ctx) { ((*service).*handler)(ctx); });
  };
  any("/v1/analytics/identify", &AnalyticsService::OnIdentify);
  any("/v1/analytics/event", &AnalyticsService::OnEvent);
  any("/v1/analytics/session", &AnalyticsService::OnSession);
  any("/v1/analytics/enable", &AnalyticsService::OnEnable);
  any("/v1/analytics/disable", &AnalyticsService::OnDisable);
  any("/v1/analytics/flush", &AnalyticsService::OnFlush);
}

}  // namespace web
