// The extension installer routes under "/v1/extension-installer/": create an installer
// for a local folder or package, a download URL or a store id, watch its state and
// metadata, start it, and finish it with the modules and permissions the user accepted
// or cancel it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

struct ExtensionInstallerCreatePathRequest {
  std::string path;
  std::vector<std::string> icons;
};
struct ExtensionInstallerCreateURLRequest {
  std::string url;
  std::string version;
  std::vector<std::string> icons;
};
struct ExtensionInstallerCreateIDRequest {
  std::string id;
  std::string version;
  std::vector<std::string> icons;
};
// What the user accepted; an absent member reaches the engine as absent.
struct ExtensionInstallerFinishRequest {
  std::optional<kuv::ToggleLibraryExtensionModules> modules;
  std::optional<kuv::ToggleLibraryExtensionPermissionsAllModules> permissions;
};

util::Error DecodeJSON(const util::JsonValue& value, ExtensionInstallerCreatePathRequest* out);
util::Error DecodeJSON(const util::JsonValue& value, ExtensionInstallerCreateURLRequest* out);
util::Error DecodeJSON(const util::JsonValue& value, ExtensionInstallerCreateIDRequest* out);
util::Error DecodeJSON(const util::JsonValue& value, ExtensionInstallerFinishRequest* out);
// What each decoder above reads of a body; the rest is skipped while scanning.
const util::JsonShape& JsonShapeOf(const ExtensionInstallerCreatePathRequest*);
const util::JsonShape& JsonShapeOf(const ExtensionInstallerCreateURLRequest*);
const util::JsonShape& JsonShapeOf(const ExtensionInstallerCreateIDRequest*);
const util::JsonShape& JsonShapeOf(const ExtensionInstallerFinishRequest*);

class ExtensionInstallerService : public EngineRouteService {
 public:
  ExtensionInstallerService(std::shared_ptr<kuv::IEngine> engine,
                            std::shared_ptr<analytics::IAnalyticsSession> session);

  void OnExtensionInstallerList(http::Context& ctx) const;
  void OnExtensionInstallerCreatePath(http::Context& ctx) const;
  void OnExtensionInstallerCreateURL(http::Context& ctx) const;
  void OnExtensionInstallerCreateID(http::Context& ctx) const;
  void OnExtensionInstallerState(http::Context& ctx) const;
  void OnExtensionInstallerMetadata(http::Context& ctx) const;
  void OnExtensionInstallerStart(http::Context& ctx) const;
  void OnExtensionInstallerFinish(http::Context& ctx) const;
  void OnExtensionInstallerCancel(http::Context& ctx) const;
};

// The properties of "control.web.extension_installer.finish".
analytics::Properties ExtensionInstallerFinishProperties(
    const std::string& installer_id, const ExtensionInstallerFinishRequest& request,
    const kuv::ExtensionInstallerMetadata& metadata);

void RegisterExtensionInstaller(const http::RouteGroup& root, std::shared_ptr<kuv::IEngine> engine,
                                std::shared_ptr<analytics::IAnalyticsSession> session);

}  // namespace web
