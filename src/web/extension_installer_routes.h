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
#include "kuv/api/extension_installers.h"
#include "kuv/records/permissions.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_shape.h"
#include "util/string_list.h"
#include "web/installer_routes.h"
#include "web/route_errors.h"

namespace web {

struct ExtensionInstallerCreatePathRequest {
  std::string path;
  util::StringList icons;
};
struct ExtensionInstallerCreateURLRequest {
  std::string url;
  std::string version;
  util::StringList icons;
};
struct ExtensionInstallerCreateIDRequest {
  std::string id;
  std::string version;
  util::StringList icons;
};
// What the user accepted; an absent member reaches the engine as absent.
// Both stay packed or text until the engine has checked them: a long list or table from
// outside would otherwise cost many times its size.
struct ExtensionInstallerFinishRequest {
  std::optional<util::StringList> modules;
  std::optional<util::JsonObjectText> permissions;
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

// The extension installers' part of the installer routes.
struct ExtensionInstallerFamily {
  using Engine = kuv::IEngineExtensionInstallers;
  using State = kuv::ExtensionInstallerState;
  using Metadata = kuv::ExtensionInstallerMetadata;
  using CreatePathRequest = ExtensionInstallerCreatePathRequest;
  using CreateURLRequest = ExtensionInstallerCreateURLRequest;
  using CreateIDRequest = ExtensionInstallerCreateIDRequest;
  using FinishRequest = ExtensionInstallerFinishRequest;

  static constexpr InstallerRouteNames kNames = {
      .group = "/v1/extension-installer",
      .list_filter = "extension",
      .item_id_property = "extension.id",
      .item_version_property = "extension.version",
      .create_path_event = "control.web.extension_installer.create.path",
      .create_url_event = "control.web.extension_installer.create.url",
      .create_id_event = "control.web.extension_installer.create.id",
      .start_event = "control.web.extension_installer.start",
      .finish_event = "control.web.extension_installer.finish",
      .cancel_event = "control.web.extension_installer.cancel",
  };
  static RouteArea Area() { return ExtensionInstallerArea(); }

  static constexpr auto kGetList = &kuv::IEngineExtensionInstallers::ExtensionInstallerGetList;
  static constexpr auto kGetState = &kuv::IEngineExtensionInstallers::ExtensionInstallerGetState;
  static constexpr auto kGetMetadata =
      &kuv::IEngineExtensionInstallers::ExtensionInstallerGetMetadata;
  static constexpr auto kStart = &kuv::IEngineExtensionInstallers::ExtensionInstallerStart;
  static constexpr auto kCancel = &kuv::IEngineExtensionInstallers::ExtensionInstallerCancel;

  static constexpr auto kCreatePath = [](kuv::IEngineExtensionInstallers& engine,
                                         const CreatePathRequest& request) {
    return engine.ExtensionInstallerCreatePath(request.path, request.icons);
  };
  static constexpr auto kCreateURL = [](kuv::IEngineExtensionInstallers& engine,
                                        const CreateURLRequest& request) {
    return engine.ExtensionInstallerCreateURL(request.url, request.version, request.icons);
  };
  static constexpr auto kCreateID = [](kuv::IEngineExtensionInstallers& engine,
                                       const CreateIDRequest& request) {
    return engine.ExtensionInstallerCreateID(request.id, request.version, request.icons);
  };
  static constexpr auto kFinish = [](kuv::IEngineExtensionInstallers& engine,
                                     const std::string& installer_id,
                                     const FinishRequest& request) {
    return engine.ExtensionInstallerFinish(installer_id, request.modules, request.permissions);
  };
  // The properties of "control.web.extension_installer.finish".
  static analytics::Properties FinishProperties(const std::string& installer_id,
                                                const FinishRequest& request,
                                                const Metadata& metadata);
};

using ExtensionInstallerService = InstallerService<ExtensionInstallerFamily>;

void RegisterExtensionInstaller(const http::RouteGroup& root,
                                std::shared_ptr<kuv::IEngineExtensionInstallers> engine,
                                std::shared_ptr<analytics::IAnalyticsSession> session);

}  // namespace web
