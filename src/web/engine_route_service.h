// What the engine-backed route families (extensions, extension installers, modules,
// module installers) share: the family's part of the engine, the control's session and
// the family's error mapping, with the steps of a handler written once. Each step that
// fails has already answered the request and reported the family's error event; the
// handler then stops.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/analytics.h"
#include "http/context.h"
#include "kuv/api/page.h"
#include "util/error.h"
#include "util/json.h"
#include "web/reply.h"
#include "web/route_errors.h"
#include "web/route_helpers.h"

namespace web {

// The steps that do not reach the engine.
class RouteService {
 public:
  RouteService(std::shared_ptr<analytics::IAnalyticsSession> session, RouteArea area);

  // The ":id" path value.
  std::optional<std::string> Id(http::Context& ctx) const;
  // The paging values.
  std::optional<QueryList> Paging(http::Context& ctx) const;
  // The JSON body into `out`.
  template <typename T>
  bool Body(http::Context& ctx, T* out) const {
    return Reported(ctx, UtilReadRequest(ctx, out));
  }
  // The engine's error through the family's mapping; true when there was none.
  bool EngineOk(http::Context& ctx, const util::Error& err) const {
    return Reported(ctx, errors_.HasError(ctx, err));
  }
  template <typename T>
  bool EngineOk(http::Context& ctx, const util::Result<T>& result) const {
    return result.ok() || EngineOk(ctx, result.error());
  }

  // A success event on the control's session.
  void Event(std::string id, analytics::Properties properties = {}) const;

  const RouteErrors& errors() const { return errors_; }

 private:
  // Reports a failure that was already answered; true when there was none.
  bool Reported(const http::Context& ctx, const util::Error& err) const;

  std::shared_ptr<analytics::IAnalyticsSession> session_;
  RouteErrors errors_;
};

// A route family's service over its family of the engine's operations.
template <typename Family>
class EngineRouteService : public RouteService {
 public:
  EngineRouteService(std::shared_ptr<Family> engine,
                     std::shared_ptr<analytics::IAnalyticsSession> session, RouteArea area)
      : RouteService(std::move(session), std::move(area)), engine_(std::move(engine)) {}

  Family& engine() const { return *engine_; }

 private:
  std::shared_ptr<Family> engine_;
};

// A handler that calls `method` of the shared `service`.
template <typename Service>
http::Handler Bind(const std::shared_ptr<const Service>& service,
                   void (Service::*method)(http::Context&) const) {
  return [service, method](http::Context& ctx) { ((*service).*method)(ctx); };
}

// {"<name>": value}
void ReplyNamed(http::Context& ctx, const char* name, util::JsonValue value);

// A page of engine records as {"count": total, "list": [...]}, each item by its ToJSON.
template <typename T>
void ReplyPage(http::Context& ctx, const kuv::Page<T>& page) {
  util::JsonValue::Array items;
  items.reserve(page.list.size());
  for (const T& item : page.list) items.push_back(ToJSON(item));
  ReplyList(ctx, page.total, util::JsonValue(std::move(items)));
}

}  // namespace web
