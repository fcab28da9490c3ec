/*
 * Turns HTTP requests about installed extensions into engine calls and answers with their results.
 * RegisterExtension builds one shared service and binds its handlers to their paths. Handlers that
 * need only an id or paging values hand an engine member pointer to helpers of EngineRouteService,
 * while module and permission commands go through ModuleCommand and PermissionCommand, which also
 * read a JSON body. A body passes through two overloads chosen by its request type, JsonShapeOf
 * and DecodeJSON, and these have to name the same members. The restart route stands apart: it
 * calls the lifecycle interface instead of the extension one.
 */
#include "web/extension_routes.h"

#include <utility>

namespace web {
namespace {

// Shared by the load and unload decoders, whose bodies both consist of one "module" string. The
// result of Read is not looked at; the reader holds any error until error() is asked for it.
util::Error DecodeModule(const util::JsonValue& value, std::string* module) {
  util::JsonObjectReader reader(value);
  reader.Read("module", module);
  return reader.error();
}

}  // namespace

// The pointer parameter is unnamed and never read: its type alone selects the overload, so a null
// pointer serves as well as a real one.
const util::JsonShape& JsonShapeOf(const ExtensionModuleLoadRequest*) {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together. It lives until the program ends, so the returned reference stays valid.
  static const util::JsonShape shape =
      util::JsonShape::Record({{"module", util::JsonShape::String()}});
  return shape;
}

const util::JsonShape& JsonShapeOf(const ExtensionModuleUnloadRequest*) {
  static const util::JsonShape shape =
      util::JsonShape::Record({{"module", util::JsonShape::String()}});
  return shape;
}

const util::JsonShape& JsonShapeOf(const ExtensionPermissionRequest*) {
  // A member the decoder reads but this record does not list would be skipped while the body is
  // scanned, so a new Read in the decoder needs an entry here too.
  static const util::JsonShape shape = util::JsonShape::Record(
      {{"module", util::JsonShape::String()}, {"permission", util::JsonShape::String()}});
  return shape;
}

util::Error DecodeJSON(const util::JsonValue& value, ExtensionModuleLoadRequest* out) {
  return DecodeModule(value, &out->module);
}

util::Error DecodeJSON(const util::JsonValue& value, ExtensionModuleUnloadRequest* out) {
  return DecodeModule(value, &out->module);
}

util::Error DecodeJSON(const util::JsonValue& value, ExtensionPermissionRequest* out) {
  // Both members are read before the error is asked for, so a problem with either is returned from
  // one place.
  util::JsonObjectReader reader(value);
  reader.Read("module", &out->module);
  reader.Read("permission", &out->permission);
  return reader.error();
}

// The extension interface goes to the base class, which hands it out through engine(); the
// lifecycle interface is kept here because only OnRestart needs it.
ExtensionService::ExtensionService(std::shared_ptr<kuv::IEngineExtensions> engine,
                                   std::shared_ptr<kuv::IEngineLifecycle> lifecycle,
                                   std::shared_ptr<analytics::IAnalyticsSession> session)
    : EngineRouteService(std::move(engine), std::move(session), ExtensionArea()),
      lifecycle_(std::move(lifecycle)) {}

void ExtensionService::OnRestart(http::Context& ctx) const {
  // A failed reload is no missing extension: it is never answered with 404.
  if (util::Error err = lifecycle_->Reload()) {
    // Written out instead of going through EngineOk as the module and permission commands do,
    // which fixes the status at 500 whatever the error is.
    ReplyMessage(ctx, 500, err.Message());
    errors().AnalyticsError(ctx, err);
    return;
  }
  Event("control.web.extension.restart");
  ReplyDone(ctx);
}

void ExtensionService::OnExtensionList(http::Context& ctx) const {
  const std::optional<QueryList> paging = Paging(ctx);
  // Nothing is written to the context here, so the answer to unusable paging values is left to
  // Paging.
  if (!paging) return;
  ReplyPage(ctx, engine().ExtensionGetList(paging->limit, paging->offset));
}

void ExtensionService::OnExtensionState(http::Context& ctx) const {
  // The id, the engine call and the reply are all left to GetByID. This route differs from the
  // other single reads below only in its name string and its member pointer.
  GetByID(ctx, "state", &kuv::IEngineExtensions::ExtensionGetState);
}

void ExtensionService::OnExtensionError(http::Context& ctx) const {
  GetByID(ctx, "error", &kuv::IEngineExtensions::ExtensionGetError);
}

void ExtensionService::OnExtensionManifest(http::Context& ctx) const {
  GetByID(ctx, "manifest", &kuv::IEngineExtensions::ExtensionGetManifest);
}

void ExtensionService::OnExtensionModules(http::Context& ctx) const {
  GetByID(ctx, "modules", &kuv::IEngineExtensions::ExtensionGetModules);
}

void ExtensionService::OnExtensionPermissions(http::Context& ctx) const {
  GetByID(ctx, "permissions", &kuv::IEngineExtensions::ExtensionGetPermissions);
}

void ExtensionService::OnExtensionUpdates(http::Context& ctx) const {
  // Updates come as a page for one extension, so this route takes paging values as well as an id.
  PageByID(ctx, &kuv::IEngineExtensions::ExtensionGetUpdates);
}

void ExtensionService::OnExtensionDisable(http::Context& ctx) const {
  // The last argument is the same property key that ModuleCommand and PermissionCommand give the
  // id, so the events of all extension commands can be matched on it.
  CommandByID(ctx, &kuv::IEngineExtensions::ExtensionDisable, "control.web.extension.disable",
              "extension.id");
}

void ExtensionService::OnExtensionEnable(http::Context& ctx) const {
  CommandByID(ctx, &kuv::IEngineExtensions::ExtensionEnable, "control.web.extension.enable",
              "extension.id");
}

void ExtensionService::OnExtensionReload(http::Context& ctx) const {
  CommandByID(ctx, &kuv::IEngineExtensions::ExtensionReload, "control.web.extension.reload",
              "extension.id");
}

void ExtensionService::OnExtensionUninstall(http::Context& ctx) const {
  CommandByID(ctx, &kuv::IEngineExtensions::ExtensionUninstall, "control.web.extension.uninstall",
              "extension.id");
}

// Runs id, body, engine call, event and reply in that order, and the first step that fails ends
// the request. It is a template because load and unload have separate body types, and Request
// picks the decoder; a type used here needs a `module` string. For example, PUT
// "/v1/extension/abc/module-load" with {"module": "m1"} calls ExtensionModuleLoad("abc", "m1").
template <typename Request>
void ExtensionService::ModuleCommand(
    http::Context& ctx,
    util::Error (kuv::IEngineExtensions::*operation)(const std::string&, const std::string&),
    const char* event) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  Request request;
  if (!Body(ctx, &request)) return;
  // The inner parentheses are required, since a call binds tighter than `.*`. The event below
  // comes after this check, so a refused operation is not reported as a success.
  if (!EngineOk(ctx, (engine().*operation)(*id, request.module))) return;
  Event(event, {{"extension.id", *id}, {"module", request.module}});
  ReplyDone(ctx);
}

void ExtensionService::OnExtensionModuleLoad(http::Context& ctx) const {
  ModuleCommand<ExtensionModuleLoadRequest>(ctx, &kuv::IEngineExtensions::ExtensionModuleLoad,
                                            "control.web.extension.module.load");
}

void ExtensionService::OnExtensionModuleUnload(http::Context& ctx) const {
  ModuleCommand<ExtensionModuleUnloadRequest>(ctx, &kuv::IEngineExtensions::ExtensionModuleUnload,
                                              "control.web.extension.module.unload");
}

// Follows the same steps as ModuleCommand, but needs no template because grant and revoke share
// one body type.
void ExtensionService::PermissionCommand(
    http::Context& ctx,
    util::Error (kuv::IEngineExtensions::*operation)(const std::string&, const std::string&,
                                                     const std::string&),
    const char* event) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  ExtensionPermissionRequest request;
  if (!Body(ctx, &request)) return;
  // All three arguments are strings, so swapping two of them would still compile; the order is
  // extension id, module, permission.
  if (!EngineOk(ctx, (engine().*operation)(*id, request.module, request.permission))) return;
  Event(event,
        {{"extension.id", *id}, {"module", request.module}, {"permission", request.permission}});
  ReplyDone(ctx);
}

void ExtensionService::OnExtensionPermissionGrant(http::Context& ctx) const {
  PermissionCommand(ctx, &kuv::IEngineExtensions::ExtensionPermissionGrant,
                    "control.web.extension.permission.grant");
}

void ExtensionService::OnExtensionPermissionRevoke(http::Context& ctx) const {
  PermissionCommand(ctx, &kuv::IEngineExtensions::ExtensionPermissionRevoke,
                    "control.web.extension.permission.revoke");
}

void RegisterExtension(const http::RouteGroup& root, std::shared_ptr<kuv::IEngine> engine,
                       std::shared_ptr<analytics::IAnalyticsSession> session) {
  // The one engine object is passed as both interfaces and shares its ownership with each. It is
  // copied, not moved, because it is used twice in the same call and a move could leave the other
  // argument null.
  const auto service = std::make_shared<const ExtensionService>(engine, engine, std::move(session));
  using S = ExtensionService;
  const http::RouteGroup group = root.Group("/v1/extension");
  // This path has no id segment: "/v1/extension/reload" reloads the engine, while
  // "/v1/extension/abc/reload" reloads only the extension "abc".
  group.PUT("/reload", Bind(service, &S::OnRestart));
  group.GET("/list", Bind(service, &S::OnExtensionList));
  group.GET("/:id/state", Bind(service, &S::OnExtensionState));
  group.GET("/:id/error", Bind(service, &S::OnExtensionError));
  group.GET("/:id/manifest", Bind(service, &S::OnExtensionManifest));
  group.GET("/:id/modules", Bind(service, &S::OnExtensionModules));
  group.GET("/:id/permissions", Bind(service, &S::OnExtensionPermissions));
  group.GET("/:id/updates", Bind(service, &S::OnExtensionUpdates));
  group.PUT("/:id/disable", Bind(service, &S::OnExtensionDisable));
  group.PUT("/:id/enable", Bind(service, &S::OnExtensionEnable));
  group.PUT("/:id/reload", Bind(service, &S::OnExtensionReload));
  group.PUT("/:id/module-load", Bind(service, &S::OnExtensionModuleLoad));
  group.PUT("/:id/module-unload", Bind(service, &S::OnExtensionModuleUnload));
  group.PUT("/:id/permission-grant", Bind(service, &S::OnExtensionPermissionGrant));
  group.PUT("/:id/permission-revoke", Bind(service, &S::OnExtensionPermissionRevoke));
  group.DELETE("/:id/uninstall", Bind(service, &S::OnExtensionUninstall));
}

}  // namespace web
