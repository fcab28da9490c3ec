// The launch routes under "/v1/launch/": facts about the installed product package (the
// store's address, the package platform, channels, versions), switching the release
// channel, and running one package update at a time through the local agent.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "analytics/analytics.h"
#include "http/context.h"
#include "http/router.h"
#include "sysutil/launch_config.h"
#include "sysutil/update_command.h"
#include "util/error.h"
#include "util/json.h"
#include "web/route_errors.h"

namespace web {

// A question answered with one member, such as GET "/v1/launch/platform" answering
// {"platform": ...}.
struct LaunchQuery {
  const char* method;
  const char* path;
  // The one member of the reply; also the property of the success event.
  const char* member;
  // Put in front of the function's error in the 500 answer.
  const char* failure_prefix;
  // Reported on success with the answered value; empty for none.
  const char* success_event;
  util::Result<util::JsonValue> (*ask)(const sysutil::LaunchConfig& config);
};

class LaunchService {
 public:
  LaunchService(std::shared_ptr<analytics::IAnalyticsSession> session,
                std::shared_ptr<const sysutil::LaunchConfig> system);

  // The routes that ask one question (web-api, platform, channels, versions).
  void OnQuery(http::Context& ctx, const LaunchQuery& query) const;
  // PUT "/v1/launch/channel-switch?channel=..."
  void OnChannelSwitch(http::Context& ctx) const;
  // PUT "/v1/launch/update-start[?version=...]": the latest version when none is given.
  // Refused while the update started last is still running.
  void OnUpdateStart(http::Context& ctx);
  // GET "/v1/launch/update-status": the progress of the update started last.
  void OnUpdateStatus(http::Context& ctx);
  // PUT "/v1/launch/update-restart": restarts the product once that update is done.
  void OnUpdateRestart(http::Context& ctx);

 private:
  // Answers `status` with `message` and reports `reported` (the client's text may carry
  // a prefix the event leaves out).
  void Fail(http::Context& ctx, int status, const std::string& message,
            const util::Error& reported) const;
  void Report(const char* event, analytics::Properties properties) const;

  const std::shared_ptr<analytics::IAnalyticsSession> session_;
  const std::shared_ptr<const sysutil::LaunchConfig> system_;
  const RouteErrors errors_;

  // Serialises the three update routes for their whole run, agent requests included,
  // so that two starts can never both find no update running.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex upd_mu_;
  // The update started last; null until the first successful start.
  std::shared_ptr<sysutil::UpdateCommand> upd_cmd_;
};

// Registers every launch route on `root` (GET and PUT as each route has it).
void RegisterLaunch(const http::RouteGroup& root,
                    std::shared_ptr<const sysutil::LaunchConfig> system,
                    std::shared_ptr<analytics::IAnalyticsSession> session);

}  // namespace web
