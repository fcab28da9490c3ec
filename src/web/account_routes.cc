/*
 * Serves the HTTP routes that report, set and clear the account token. The token is held either in
 * the module's memory or in the launch configuration, and a lookup tries memory first. Each
 * handler holds the same mutex from start to finish, so a lookup never sees a login or logout half
 * done.
 */
#include "web/account_routes.h"

#include <utility>

#include "sysutil/launch_json.h"
#include "web/reply.h"
#include "web/route_helpers.h"

namespace web {

// The unnamed pointer only selects the overload. The keys must match those `DecodeJSON` reads.
const util::JsonShape& JsonShapeOf(const AccountLoginRequest*) {
  static const util::JsonShape shape = util::JsonShape::Record(
      {{"token", util::JsonShape::String()}, {"persist", util::JsonShape::Bool()}});
  return shape;
}

util::Error DecodeJSON(const util::JsonValue& value, AccountLoginRequest* out) {
  util::JsonObjectReader reader(value);
  reader.Read("token", &out->token);
  reader.Read("persist", &out->persist);
  return reader.error();
}

ModuleAccount::ModuleAccount(std::shared_ptr<const sysutil::LaunchConfig> system,
                             std::shared_ptr<analytics::IAnalyticsSession> session)
    : system_(std::move(system)), session_(std::move(session)) {}

void ModuleAccount::OnToken(http::Context& ctx) {
  const std::lock_guard lock(mu_);
  if (!token_.empty()) {
    ReplyJSON(ctx, 200, util::JsonValue::Object{{"token", token_}});
    return;
  }
  util::Result<sysutil::LaunchJSON> launch = sysutil::GetLaunchJSON(*system_);
  if (!launch.ok()) {
    ReplyMessage(ctx, 500, launch.error().Message());
    return;
  }
  // Neither place holds a token: a 404, distinct from the 500 for a launch configuration that
  // could not be read.
  if (launch->token.empty()) {
    ReplyMessage(ctx, 404, "no token");
    return;
  }
  ReplyJSON(ctx, 200, util::JsonValue::Object{{"token", launch->token}});
}

void ModuleAccount::OnLogin(http::Context& ctx) {
  const std::lock_guard lock(mu_);
  AccountLoginRequest request;
  if (UtilReadRequest(ctx, &request)) return;
  // A remembered login takes the token out of memory; one that is not remembered takes
  // it out of the file, so the token lives in exactly one place.
  if (util::Error err = sysutil::SetLaunchToken(request.persist ? request.token : "", *system_)) {
    ReplyMessage(ctx, 500, err.Message());
    return;
  }
  // Memory changes only after the stored token did, so a failed write leaves it as it was. The
  // move must also stay below that call, which still needs the text.
  token_ = request.persist ? std::string() : std::move(request.token);
  ReplyDone(ctx);
}

void ModuleAccount::OnLogout(http::Context& ctx) {
  const std::lock_guard lock(mu_);
  // Cleared first: if this fails, a token in memory stays and `OnToken` still returns it.
  if (util::Error err = sysutil::SetLaunchToken("", *system_)) {
    ReplyMessage(ctx, 500, err.Message());
    return;
  }
  token_.clear();
  ReplyDone(ctx);
}

void RegisterAccount(const http::RouteGroup& root,
                     std::shared_ptr<const sysutil::LaunchConfig> system,
                     std::shared_ptr<analytics::IAnalyticsSession> session) {
  // The handlers dereference the configuration unchecked, so null becomes a default one.
  if (!system) system = std::make_shared<const sysutil::LaunchConfig>();
  // Each route's lambda holds a reference, which keeps the module alive after this function
  // returns.
  auto account = std::make_shared<ModuleAccount>(std::move(system), std::move(session));
  root.GET("/v1/account/token", [account](http::Context& ctx) { account->OnToken(ctx); });
  root.POST("/v1/account/login", [account](http::Context& ctx) { account->OnLogin(ctx); });
  root.DELETE("/v1/account/logout", [account](http::Context& ctx) { account->OnLogout(ctx); });
}

}  // namespace web
