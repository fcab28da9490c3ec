// The extension routes under "/v1/extension/": list the installed extensions, read
// one's state, error, manifest, modules, permissions and updates, and change it
// (disable, enable, reload, load and unload optional modules, grant and revoke optional
// permissions, uninstall); "/v1/extension/reload" reloads the whole engine.
#pragma once

#include <memory>
#include <string>

#include "analytics/analytics.h"
#include "http/context.h"
#include "http/router.h"
#include "kuv/api/engine.h"
#include "kuv/api/engine_lifecycle.h"
#include "kuv/api/extensions.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_shape.h"
#include "web/engine_route_service.h"

namespace web {

struct ExtensionModuleLoadRequest {
  std::string module;
};
struct ExtensionModuleUnloadRequest {
  std::string module;
};
struct ExtensionPermissionRequest {
  std::string module;
  std::string permission;
};

util::Error DecodeJSON(const util::JsonValue& value, ExtensionModuleLoadRequest* out);
util::Error DecodeJSON(const util::JsonValue& value, ExtensionModuleUnloadRequest* out);
util::Error DecodeJSON(const util::JsonValue& value, ExtensionPermissionRequest* out);
// What each decoder above reads of a body; the rest is skipped while scanning.
const util::JsonShape& JsonShapeOf(const ExtensionModuleLoadRequest*);
const util::JsonShape& JsonShapeOf(const ExtensionModuleUnloadRequest*);
const util::JsonShape& JsonShapeOf(const ExtensionPermissionRequest*);

class ExtensionService : public EngineRouteService<kuv::IEngineExtensions> {
 public:
  // `lifecycle` reloads the whole engine for the restart route.
  ExtensionService(std::shared_ptr<kuv::IEngineExtensions> engine,
                   std::shared_ptr<kuv::IEngineLifecycle> lifecycle,
                   std::shared_ptr<analytics::IAnalyticsSession> session);

  void OnRestart(http::Context& ctx) const;
  void OnExtensionList(http::Context& ctx) const;
  void OnExtensionState(http::Context& ctx) const;
  void OnExtensionError(http::Context& ctx) const;
  void OnExtensionManifest(http::Context& ctx) const;
  void OnExtensionModules(http::Context& ctx) const;
  void OnExtensionPermissions(http::Context& ctx) const;
  void OnExtensionUpdates(http::Context& ctx) const;
  void OnExtensionDisable(http::Context& ctx) const;
  void OnExtensionEnable(http::Context& ctx) const;
  void OnExtensionReload(http::Context& ctx) const;
  void OnExtensionModuleLoad(http::Context& ctx) const;
  void OnExtensionModuleUnload(http::Context& ctx) const;
  void OnExtensionPermissionGrant(http::Context& ctx) const;
  void OnExtensionPermissionRevoke(http::Context& ctx) const;
  void OnExtensionUninstall(http::Context& ctx) const;

 private:
  // A module load or unload.
  template <typename Request>
  void ModuleCommand(http::Context& ctx,
                     util::Error (kuv::IEngineExtensions::*operation)(const std::string&,
                                                                      const std::string&),
                     const char* event) const;
  void PermissionCommand(http::Context& ctx,
                         util::Error (kuv::IEngineExtensions::*operation)(const std::string&,
                                                                          const std::string&,
                                                                          const std::string&),
                         const char* event) const;

  std::shared_ptr<kuv::IEngineLifecycle> lifecycle_;
};

// Takes the whole engine: besides the extensions, the restart route reloads it.
void RegisterExtension(const http::RouteGroup& root, std::shared_ptr<kuv::IEngine> engine,
                       std::shared_ptr<analytics::IAnalyticsSession> session);

}  // namespace web
