// What the engine-backed route families (extensions, extension installers, modules,
// module installers) share: the engine, the control's session and the family's error
// mapping, with the steps of a handler written once. Each step that fails has already
// answered the request and reported the family's error event; the handler then stops.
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

// What becomes of an engine failure that was answered: reported as the family's error
// event, or answered only.
enum class EngineFailure { kReported, kAnsweredOnly };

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

  // A route that reads one item named by ":id": the id, the engine's `get` on it
  // through the family's mapping, then 200 {"<member>": item}, or the item itself
  // unwrapped for kRecordItself.
  template <typename Engine, typename T>
  void GetByID(http::Context& ctx, const char* member,
               util::Result<T> (Engine::*get)(const std::string&)) const;
  // A command on one item named by ":id" that takes nothing else: the id, the engine's
  // `command` on it through the family's mapping, the success `event` with the id as
  // its one property `id_property`, then 200 {}.
  template <typename Engine>
  void CommandByID(http::Context& ctx, util::Error (Engine::*command)(const std::string&),
                   const char* event, const char* id_property) const;
  // A route that reads a page of what belongs to one item named by ":id": the id, the
  // paging values, the engine's `get` through the family's mapping, then the page.
  template <typename Engine, typename T>
  void PageByID(http::Context& ctx,
                util::Result<kuv::Page<T>> (Engine::*get)(const std::string&, int64_t, int64_t),
                EngineFailure failure = EngineFailure::kReported) const;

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

// The `member` of GetByID that answers with the engine's record itself, not wrapped.
inline constexpr const char* kRecordItself = nullptr;

// An engine value as a route answers it: a record by its JSON form, a text as it is.
template <typename T>
util::JsonValue EngineJSON(const T& record) {
  return ToJSON(record);
}
inline util::JsonValue EngineJSON(const std::string& text) { return text; }

// A page of engine records as {"count": total, "list": [...]}, each item by its ToJSON.
template <typename T>
void ReplyPage(http::Context& ctx, const kuv::Page<T>& page) {
  util::JsonValue::Array items;
  items.reserve(page.list.size());
  for (const T& item : page.list) items.push_back(ToJSON(item));
  ReplyList(ctx, page.total, util::JsonValue(std::move(items)));
}

template <typename Family>
template <typename Engine, typename T>
void EngineRouteService<Family>::GetByID(http::Context& ctx, const char* member,
                                         util::Result<T> (Engine::*get)(const std::string&)) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  const util::Result<T> item = (engine().*get)(*id);
  if (!EngineOk(ctx, item)) return;
  if (member == kRecordItself) {
    ReplyJSON(ctx, 200, EngineJSON(*item));
  } else {
    ReplyNamed(ctx, member, EngineJSON(*item));
  }
}

template <typename Family>
template <typename Engine>
void EngineRouteService<Family>::CommandByID(http::Context& ctx,
                                             util::Error (Engine::*command)(const std::string&),
                                             const char* event, const char* id_property) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  if (!EngineOk(ctx, (engine().*command)(*id))) return;
  Event(event, {{id_property, *id}});
  ReplyDone(ctx);
}

template <typename Family>
template <typename Engine, typename T>
void EngineRouteService<Family>::PageByID(
    http::Context& ctx,
    util::Result<kuv::Page<T>> (Engine::*get)(const std::string&, int64_t, int64_t),
    EngineFailure failure) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  const std::optional<QueryList> paging = Paging(ctx);
  if (!paging) return;
  const util::Result<kuv::Page<T>> page = (engine().*get)(*id, paging->limit, paging->offset);
  if (!page.ok() && failure == EngineFailure::kAnsweredOnly) {
    static_cast<void>(errors().HasError(ctx, page.error()));
    return;
  }
  if (!EngineOk(ctx, page)) return;
  ReplyPage(ctx, *page);
}

}  // namespace web
