/*
 * Turns engine failures into HTTP answers and analytics events, worded by the `RouteArea` of each
 * family. `HasError` answers and returns the error to report, and `AnalyticsError` reports it; as
 * separate calls, they let a caller answer without reporting.
 */
#include "web/route_errors.h"

#include <utility>

#include "kuv/api/errors.h"
#include "web/reply.h"

namespace web {

RouteArea ExtensionArea() {
  return {"control.web.extension.error", "Extension not found", "extension not found"};
}
RouteArea ExtensionInstallerArea() {
  return {"control.web.extension_installer.error", "Installer not found", "installer not found"};
}
RouteArea ModuleArea() {
  return {"control.web.module.error", "Module not found", "module not found"};
}
RouteArea ModuleInstallerArea() {
  return {"control.web.module_installer.error", "Installer not found", "installer not found"};
}
// The empty texts switch off the 404 branch of `HasError`, so even a not-found error is answered
// with 500 here.
RouteArea LaunchArea() { return {"control.web.launch.error", "", ""}; }
RouteArea SystemArea() { return {"control.web.system.error", "", ""}; }

RouteErrors::RouteErrors(std::shared_ptr<analytics::IAnalyticsSession> analytics, RouteArea area)
    : analytics_(std::move(analytics)), area_(std::move(area)) {}

util::Error RouteErrors::HasError(http::Context& ctx, const util::Error& err) const {
  if (!err) return {};
  if (!area_.not_found_message.empty() && util::Is(err, kuv::ErrNotFound)) {
    ReplyMessage(ctx, 404, area_.not_found_message);
    // The engine's own text is dropped: a wrapped not-found error in the module area comes back as
    // just "module not found".
    return util::NewError(area_.not_found_error);
  }
  ReplyMessage(ctx, 500, err.Message());
  return err;
}

void RouteErrors::AnalyticsError(const http::Context& ctx, const util::Error& err) const {
  // Without a session nothing is reported; the answer from `HasError` does not depend on one.
  if (!err || !analytics_) return;
  analytics_->Event({area_.error_event,
                     {{"url", util::JsonValue(ctx.request().target)},
                      {"error", util::JsonValue(err.Message())}}});
}

}  // namespace web
