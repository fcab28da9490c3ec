// How a route family turns failures into answers and analytics events: the engine's
// "not found" becomes 404 with the family's own text, anything else 500 with the
// error's text, and every failure is reported with the request's target.
#pragma once

#include <memory>
#include <string>

#include "analytics/analytics.h"
#include "http/context.h"
#include "util/error.h"

namespace web {

struct RouteArea {
  // The error event, such as "control.web.extension.error".
  std::string error_event;
  // The client's text for a missing item, such as "Extension not found"; empty for
  // families whose engine calls have no missing items.
  std::string not_found_message;
  // The error returned (and reported) for a missing item, such as "extension not found".
  std::string not_found_error;
};

RouteArea ExtensionArea();
RouteArea ExtensionInstallerArea();
RouteArea ModuleArea();
RouteArea ModuleInstallerArea();
RouteArea LaunchArea();
RouteArea SystemArea();

class RouteErrors {
 public:
  RouteErrors(std::shared_ptr<analytics::IAnalyticsSession> analytics, RouteArea area);

  // Nothing for no error. The engine's not-found error (also wrapped): 404 with the
  // area's text and a new error with the area's lower-case text. Anything else: 500 with
  // the error's message, and the error itself.
  util::Error HasError(http::Context& ctx, const util::Error& err) const;

  // Reports the area's error event with "url" (the request's target) and "error".
  void AnalyticsError(const http::Context& ctx, const util::Error& err) const;

  const RouteArea& area() const { return area_; }

 private:
  std::shared_ptr<analytics::IAnalyticsSession> analytics_;
  RouteArea area_;
};

}  // namespace web
