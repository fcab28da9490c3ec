// The module installer routes under "/v1/module-installer/": the counterpart of the
// extension installer routes for modules, with the same shapes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "analytics/analytics.h"
#include "http/context.h"
#include "http/router.h"
#include "kuv/records/engine_interfaces.h"
#include "kuv/records/permissions.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_shape.h"
#include "web/engine_route_service.h"

namespace web {

struct ModuleInstallerCreatePathRequest {
  std::string path;
};
struct ModuleInstallerCreateURLRequest {
  std::string url;
  std::string version;
};
struct ModuleInstallerCreateIDRequest {
  std::string id;
  std::string version;
};
// The revokable permissions the user accepted; absent reaches the engine as absent.
struct ModuleInstallerFinishRequest {
  std::optional<kuv::ToggleLibraryModulePermissions> permissions;
};

util::Error DecodeJSON(const util::JsonValue& value, ModuleInstallerCreatePathRequest* out);
util::Error DecodeJSON(const util::JsonValue& value, ModuleInstallerCreateURLRequest* out);
util::Error DecodeJSON(const util::JsonValue& value, ModuleInstallerCreateIDRequest* out);
util::Error DecodeJSON(const util::JsonValue& value, ModuleInstallerFinishRequest* out);
// What each decoder above reads of a body; the rest is skipped while scanning.
const util::JsonShape& JsonShapeOf(const ModuleInstallerCreatePathRequest*);
const util::JsonShape& JsonShapeOf(const ModuleInstallerCreateURLRequest*);
const util::JsonShape& JsonShapeOf(const ModuleInstallerCreateIDRequest*);
const util::JsonShape& JsonShapeOf(const ModuleInstallerFinishRequest*);

class ModuleInstallerService : public EngineRouteService {
 public:
  ModuleInstallerService(std::shared_ptr<kuv::IEngine> engine,
                         std::shared_ptr<analytics::IAnalyticsSession> session);

  void OnModuleInstallerList(http::Context& ctx) const;
  void OnModuleInstallerCreatePath(http::Context& ctx) const;
  void OnModuleInstallerCreateURL(http::Context& ctx) const;
  void OnModuleInstallerCreateID(http::Context& ctx) const;
  void OnModuleInstallerState(http::Context& ctx) const;
  void OnModuleInstallerMetadata(http::Context& ctx) const;
  void OnModuleInstallerStart(http::Context& ctx) const;
  void OnModuleInstallerFinish(http::Context& ctx) const;
  void OnModuleInstallerCancel(http::Context& ctx) const;
};

// The properties of "control.web.module_installer.finish".
analytics::Properties ModuleInstallerFinishProperties(const std::string& installer_id,
                                                      const ModuleInstallerFinishRequest& request,
                                                      const kuv::ModuleInstallerMetadata& metadata);

void RegisterModuleInstaller(const http::RouteGroup& root, std::shared_ptr<kuv::IEngine> engine,
                             std::shared_ptr<analytics::IAnalyticsSession> session);

}  // namespace web
