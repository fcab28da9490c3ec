// The long-lived parts of the process that the web server and its routes use.
#pragma once

#include <functional>
#include <memory>

#include "analytics/analytics.h"
#include "kuv/api/engine.h"
#include "util/logger.h"

namespace web {

struct Services {
  std::shared_ptr<util::Logger> logger;
  std::shared_ptr<kuv::IEngine> kuv;
  // The control's session: the server and every route family report on it.
  std::shared_ptr<analytics::IAnalyticsSession> analytics;
  // Closes the whole process (the control object's Close); the exit route calls it.
  std::function<void()> close;
};

}  // namespace web
