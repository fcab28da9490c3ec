// The account routes under "/v1/account/": they keep the user's account token for the
// product's other processes, either for the life of this process only or remembered in
// "launch.json". They report no analytics events, and the token is never logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "analytics/analytics.h"
#include "http/context.h"
#include "http/router.h"
#include "sysutil/launch_config.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_shape.h"

namespace web {

struct AccountLoginRequest {
  std::string token;
  // Remember the token in "launch.json"; otherwise it lives in memory only.
  bool persist = false;
};

util::Error DecodeJSON(const util::JsonValue& value, AccountLoginRequest* out);
// What each decoder above reads of a body; the rest is skipped while scanning.
const util::JsonShape& JsonShapeOf(const AccountLoginRequest*);

class ModuleAccount {
 public:
  ModuleAccount(std::shared_ptr<const sysutil::LaunchConfig> system,
                std::shared_ptr<analytics::IAnalyticsSession> session);

  // GET "/v1/account/token": the token in memory, else the one in "launch.json";
  // 404 {"message":"no token"} when neither holds one.
  void OnToken(http::Context& ctx);
  // POST "/v1/account/login" with {"token": ..., "persist": ...}.
  void OnLogin(http::Context& ctx);
  // DELETE "/v1/account/logout": forgets the token wherever it is kept.
  void OnLogout(http::Context& ctx);

 private:
  const std::shared_ptr<const sysutil::LaunchConfig> system_;
  // Kept for symmetry with the other route families; nothing is reported on it.
  const std::shared_ptr<analytics::IAnalyticsSession> session_;

  // Held for the whole of each route, so the token in memory and the one in
  // "launch.json" never disagree when a login and a logout arrive together.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;
  // The token of a login that is not remembered; empty when there is none.
  std::string token_;
};

// Registers the three account routes on `root`.
void RegisterAccount(const http::RouteGroup& root,
                     std::shared_ptr<const sysutil::LaunchConfig> system,
                     std::shared_ptr<analytics::IAnalyticsSession> session);

}  // namespace web
