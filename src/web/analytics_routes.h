// The analytics routes under "/v1/analytics/": the product's other processes report
// their own identify, event and session records through this process's analytics
// service, switch uploading on and off, and force a report. Every route answers any
// method, and none reports an event of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "analytics/analytics.h"
#include "http/context.h"
#include "http/router.h"
#include "util/error.h"
#include "util/json.h"
#include "util/worker_pool.h"

namespace web {

// Records handed over but not yet passed to the analytics service. Past this many the
// request's own thread passes its record on, so a flood of records cannot grow memory.
inline constexpr std::size_t kMaxPendingAnalyticsRecords = 1024;

class AnalyticsService {
 public:
  // `analytics` may be null (a server made without an analytics session): every route
  // then answers 500.
  explicit AnalyticsService(std::shared_ptr<analytics::IAnalytics> analytics);
  // Passes on the records still pending before it returns.
  ~AnalyticsService();
  AnalyticsService(const AnalyticsService&) = delete;
  AnalyticsService& operator=(const AnalyticsService&) = delete;

  // Decode the body into the route's record (400 with the decoder's own message when it
  // cannot), hand the record to the service in a task of its own and answer {} at once.
  void OnIdentify(http::Context& ctx);
  void OnEvent(http::Context& ctx);
  void OnSession(http::Context& ctx);
  // Call the service and answer {} once it has returned.
  void OnEnable(http::Context& ctx);
  void OnDisable(http::Context& ctx);
  void OnFlush(http::Context& ctx);

 private:
  // Reads `record` from the body and, on success, runs `pass` with the service in a task.
  template <typename Record>
  void HandOver(http::Context& ctx, void (analytics::IAnalytics::*pass)(const Record&));
  // Runs `task` on the pool, or here when too many are pending.
  void RunTask(std::function<void()> task);
  bool Available(http::Context& ctx) const;

  const std::shared_ptr<analytics::IAnalytics> analytics_;
  std::atomic<std::size_t> pending_{0};
  // Last: destroyed first, so the tasks it still runs find the members above.
  util::WorkerPool tasks_;
};

// Registers the six analytics routes on `root`, each for any method.
void RegisterAnalytics(const http::RouteGroup& root,
                       std::shared_ptr<analytics::IAnalytics> analytics);

}  // namespace web
