// The module routes under "/v1/module/": list the modules of the script API, read one's
// state, manifest, permissions and updates, grant and revoke its revokable permissions
// for every extension, and uninstall it.
#pragma once

#include <memory>
#include <string>

#include "analytics/analytics.h"
#include "http/context.h"
#include "http/router.h"
#include "kuv/api/modules.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_shape.h"
#include "web/engine_route_service.h"

namespace web {

struct ModulePermissionRequest {
  std::string permission;
};

util::Error DecodeJSON(const util::JsonValue& value, ModulePermissionRequest* out);
// What each decoder above reads of a body; the rest is skipped while scanning.
const util::JsonShape& JsonShapeOf(const ModulePermissionRequest*);

class ModuleService : public EngineRouteService<kuv::IEngineModules> {
 public:
  ModuleService(std::shared_ptr<kuv::IEngineModules> engine,
                std::shared_ptr<analytics::IAnalyticsSession> session);

  void OnModuleList(http::Context& ctx) const;
  void OnModuleState(http::Context& ctx) const;
  void OnModuleManifest(http::Context& ctx) const;
  void OnModulePermissions(http::Context& ctx) const;
  void OnModuleUpdates(http::Context& ctx) const;
  void OnModuleGrant(http::Context& ctx) const;
  void OnModuleRevoke(http::Context& ctx) const;
  void OnModuleUninstall(http::Context& ctx) const;

 private:
  void PermissionCommand(http::Context& ctx,
                         util::Error (kuv::IEngineModules::*operation)(const std::string&,
                                                                       const std::string&),
                         const char* event) const;
};

void RegisterModule(const http::RouteGroup& root, std::shared_ptr<kuv::IEngineModules> engine,
                    std::shared_ptr<analytics::IAnalyticsSession> session);

}  // namespace web
