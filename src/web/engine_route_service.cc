/*
 * Holds the handler steps that need no engine. Id and Paging turn a failed read into an empty
 * optional through Reported, which sends the error event but writes no answer, as the helper that
 * failed has already replied.
 */
#include "web/engine_route_service.h"

namespace web {

// session_ is declared before errors_, so it copies the pointer before errors_ moves it away;
// swapping the members would leave session_ empty.
RouteService::RouteService(std::shared_ptr<analytics::IAnalyticsSession> session, RouteArea area)
    : session_(session), errors_(std::move(session), std::move(area)) {}

std::optional<std::string> RouteService::Id(http::Context& ctx) const {
  util::Result<std::string> id = UtilGetParamID(ctx);
  if (!Reported(ctx, id.ok() ? util::Error() : id.error())) return std::nullopt;
  return std::move(*id);
}

std::optional<QueryList> RouteService::Paging(http::Context& ctx) const {
  util::Result<QueryList> list = UtilGetQueryList(ctx);
  if (!Reported(ctx, list.ok() ? util::Error() : list.error())) return std::nullopt;
  return *list;
}

void RouteService::Event(std::string id, analytics::Properties properties) const {
  // Without a session the event is dropped and the route still works.
  if (session_) session_->Event({std::move(id), std::move(properties)});
}

bool RouteService::Reported(const http::Context& ctx, const util::Error& err) const {
  if (!err) return true;
  errors_.AnalyticsError(ctx, err);
  return false;
}

void ReplyNamed(http::Context& ctx, const char* name, util::JsonValue value) {
  util::JsonValue object = util::JsonValue::EmptyObject();
  object.Set(name, std::move(value));
  ReplyJSON(ctx, 200, object);
}

}  // namespace web
