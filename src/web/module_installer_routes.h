// The module installer routes under "/v1/module-installer/": the counterpart of the
// extension installer routes for modules, with the same shapes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "analytics/analytics.h"
#include "http/context.h"
#include "http/router.h"
#include "kuv/api/module_installers.h"
#include "kuv/records/permissions.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_shape.h"
#include "web/installer_routes.h"
#include "web/route_errors.h"

namespace web {

// The body of a create-by-path request. `kCreatePath` hands `path` to the engine as decoded, so
// nothing in this header checks its form.
struct ModuleInstallerCreatePathRequest {
  std::string path;
};
// The body of a create-by-URL request. Both fields are plain strings, so swapping them in
// `kCreateURL` would still compile.
struct ModuleInstallerCreateURLRequest {
  std::string url;
  std::string version;
};
// `id` travels in the body here, unlike the installer id that `kFinish` takes as a separate
// argument.
struct ModuleInstallerCreateIDRequest {
  std::string id;
  std::string version;
};
// The revokable permissions the user accepted; absent reaches the engine as absent.
struct ModuleInstallerFinishRequest {
  // An empty list is a value, not an absence: `kFinish` forwards the optional itself. Unwrapping
  // it with a default would merge "nothing sent" with "none accepted".
  std::optional<util::StringList> permissions;
};

// `UtilReadRequest` finds these overloads by the type of `out`, through an unqualified call, so
// each stays in the namespace of its record.
util::Error DecodeJSON(const util::JsonValue& value, ModuleInstallerCreatePathRequest* out);
util::Error DecodeJSON(const util::JsonValue& value, ModuleInstallerCreateURLRequest* out);
util::Error DecodeJSON(const util::JsonValue& value, ModuleInstallerCreateIDRequest* out);
util::Error DecodeJSON(const util::JsonValue& value, ModuleInstallerFinishRequest* out);
// What each decoder above reads of a body; the rest is skipped while scanning.
const util::JsonShape& JsonShapeOf(const ModuleInstallerCreatePathRequest*);
// The pointer only selects the overload. A field that a decoder reads must also be in its shape,
// because parsing drops whatever the shape does not keep. Without an overload, `UtilReadRequest`
// silently falls back to building the whole body.
const util::JsonShape& JsonShapeOf(const ModuleInstallerCreateURLRequest*);
const util::JsonShape& JsonShapeOf(const ModuleInstallerCreateIDRequest*);
const util::JsonShape& JsonShapeOf(const ModuleInstallerFinishRequest*);

// The module installers' part of the installer routes.
struct ModuleInstallerFamily {
  using Engine = kuv::IEngineModuleInstallers;
  using State = kuv::ModuleInstallerState;
  using Metadata = kuv::ModuleInstallerMetadata;
  using CreatePathRequest = ModuleInstallerCreatePathRequest;
  using CreateURLRequest = ModuleInstallerCreateURLRequest;
  using CreateIDRequest = ModuleInstallerCreateIDRequest;
  using FinishRequest = ModuleInstallerFinishRequest;

  // Designated initializers must follow the order in which `InstallerRouteNames` declares its
  // fields; one left out compiles and takes its default.
  static constexpr InstallerRouteNames kNames = {
      .group = "/v1/module-installer",
      .list_filter = "module",
      .item_id_property = "module.id",
      .item_version_property = "module.version",
      .create_path_event = "control.web.module_installer.create.path",
      .create_url_event = "control.web.module_installer.create.url",
      .create_id_event = "control.web.module_installer.create.id",
      .start_event = "control.web.module_installer.start",
      .finish_event = "control.web.module_installer.finish",
      .cancel_event = "control.web.module_installer.cancel",
  };
  // `RouteArea` owns its strings, so it is built on each call instead of being a constant like
  // `kNames`. A missing item here is answered as "Installer not found", not as a missing module.
  static RouteArea Area() { return ModuleInstallerArea(); }

  // These five are plain member pointers, to be applied to an engine object. `auto` can deduce
  // their types only while the interface does not overload the names.
  static constexpr auto kGetList = &kuv::IEngineModuleInstallers::ModuleInstallerGetList;
  static constexpr auto kGetState = &kuv::IEngineModuleInstallers::ModuleInstallerGetState;
  static constexpr auto kGetMetadata = &kuv::IEngineModuleInstallers::ModuleInstallerGetMetadata;
  static constexpr auto kStart = &kuv::IEngineModuleInstallers::ModuleInstallerStart;
  static constexpr auto kCancel = &kuv::IEngineModuleInstallers::ModuleInstallerCancel;

  // The create adapters share one call form, engine and request, although the engine methods
  // behind them take one string or two. That lets generic code call them alike and keeps the web
  // records out of the engine interface.
  static constexpr auto kCreatePath = [](kuv::IEngineModuleInstallers& engine,
                                         const CreatePathRequest& request) {
    return engine.ModuleInstallerCreatePath(request.path);
  };
  static constexpr auto kCreateURL = [](kuv::IEngineModuleInstallers& engine,
                                        const CreateURLRequest& request) {
    return engine.ModuleInstallerCreateURL(request.url, request.version);
  };
  static constexpr auto kCreateID = [](kuv::IEngineModuleInstallers& engine,
                                       const CreateIDRequest& request) {
    return engine.ModuleInstallerCreateID(request.id, request.version);
  };
  // The installer id is a separate argument because the finish body carries only the permissions.
  static constexpr auto kFinish = [](kuv::IEngineModuleInstallers& engine,
                                     const std::string& installer_id,
                                     const FinishRequest& request) {
    return engine.ModuleInstallerFinish(installer_id, request.permissions);
  };
  // The properties of "control.web.module_installer.finish".
  static analytics::Properties FinishProperties(const std::string& installer_id,
                                                const FinishRequest& request,
                                                const Metadata& metadata);
};

using ModuleInstallerService = InstallerService<ModuleInstallerFamily>;

// The server calls this only when it has an engine, but passes its analytics session on as it is,
// null included.
void RegisterModuleInstaller(const http::RouteGroup& root,
                             std::shared_ptr<kuv::IEngineModuleInstallers> engine,
                             std::shared_ptr<analytics::IAnalyticsSession> session);

}  // namespace web
