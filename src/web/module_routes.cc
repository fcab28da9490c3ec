/*
 * Serves the "/v1/module" routes by translating HTTP requests into calls on the module engine.
 * `RegisterModule` creates one service and binds its handlers to the routes. The read handlers and
 * uninstall pass an engine member pointer to helpers of the base class, while grant and revoke
 * share `PermissionCommand`. The service is const, so handlers keep no state of their own between
 * requests.
 */
#include "web/module_routes.h"

#include <utility>

namespace web {

// The pointer only selects the overload. Keep the shape in step with `DecodeJSON` below: a key
// read there but absent here would be dropped while parsing.
const util::JsonShape& JsonShapeOf(const ModulePermissionRequest*) {
  // Built once, on the first call; initialization of a local static is thread-safe, and the
  // returned reference stays valid for later requests.
  static const util::JsonShape shape =
      util::JsonShape::Record({{"permission", util::JsonShape::String()}});
  return shape;
}

util::Error DecodeJSON(const util::JsonValue& value, ModulePermissionRequest* out) {
  util::JsonObjectReader reader(value);
  reader.Read("permission", &out->permission);
  // The result of `Read` is not tested on its own; a failure is kept by the reader and comes out
  // here.
  return reader.error();
}

// `ModuleArea` supplies the 404 text "Module not found" and the name of the error event.
ModuleService::ModuleService(std::shared_ptr<kuv::IEngineModules> engine,
                             std::shared_ptr<analytics::IAnalyticsSession> session)
    : EngineRouteService(std::move(engine), std::move(session), ModuleArea()) {}

void ModuleService::OnModuleList(http::Context& ctx) const {
  const std::optional<QueryList> paging = Paging(ctx);
  if (!paging) return;
  ReplyPage(ctx, engine().ModuleGetList(paging->limit, paging->offset));
}

void ModuleService::OnModuleState(http::Context& ctx) const {
  GetByID(ctx, "state", &kuv::IEngineModules::ModuleGetState);
}

void ModuleService::OnModuleManifest(http::Context& ctx) const {
  GetByID(ctx, "manifest", &kuv::IEngineModules::ModuleGetManifest);
}

void ModuleService::OnModulePermissions(http::Context& ctx) const {
  GetByID(ctx, "permissions", &kuv::IEngineModules::ModuleGetPermissions);
}

void ModuleService::OnModuleUpdates(http::Context& ctx) const {
  // The engine's failure is answered but, unlike on the other routes, not reported.
  PageByID(ctx, &kuv::IEngineModules::ModuleGetUpdates, EngineFailure::kAnsweredOnly);
}

// Grant and revoke have the same engine signature, so they differ only in the member pointer and
// the event name. The id and the body are both read before the engine is called, so a bad request
// changes nothing.
void ModuleService::PermissionCommand(
    http::Context& ctx,
    util::Error (kuv::IEngineModules::*operation)(const std::string&, const std::string&),
    const char* event) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  ModulePermissionRequest request;
  if (!Body(ctx, &request)) return;
  // The event comes after this check, so a grant or revoke that the engine refused is not reported
  // as done.
  if (!EngineOk(ctx, (engine().*operation)(*id, request.permission))) return;
  Event(event, {{"module.id", *id}, {"permission", request.permission}});
  ReplyDone(ctx);
}

void ModuleService::OnModuleGrant(http::Context& ctx) const {
  PermissionCommand(ctx, &kuv::IEngineModules::ModuleGrant, "control.web.module.grant");
}

void ModuleService::OnModuleRevoke(http::Context& ctx) const {
  PermissionCommand(ctx, &kuv::IEngineModules::ModuleRevoke, "control.web.module.revoke");
}

void ModuleService::OnModuleUninstall(http::Context& ctx) const {
  CommandByID(ctx, &kuv::IEngineModules::ModuleUninstall, "control.web.module.uninstall",
              "module.id");
}

void RegisterModule(const http::RouteGroup& root, std::shared_ptr<kuv::IEngineModules> engine,
                    std::shared_ptr<analytics::IAnalyticsSession> session) {
  // Every route shares this one instance. `engine` and `session` are moved from here on and must
  // not be used below.
  const auto service = std::make_shared<const ModuleService>(std::move(engine), std::move(session));
  using S = ModuleService;
  const http::RouteGroup group = root.Group("/v1/module");
  group.GET("/list", Bind(service, &S::OnModuleList));
  // Paths are relative to the group: "/v1/module/abc/state" arrives with the id "abc".
  group.GET("/:id/state", Bind(service, &S::OnModuleState));
  group.GET("/:id/manifest", Bind(service, &S::OnModuleManifest));
  group.GET("/:id/permissions", Bind(service, &S::OnModulePermissions));
  group.GET("/:id/updates", Bind(service, &S::OnModuleUpdates));
  group.PUT("/:id/grant", Bind(service, &S::OnModuleGrant));
  group.PUT("/:id/revoke", Bind(service, &S::OnModuleRevoke));
  group.DELETE("/:id/uninstall", Bind(service, &S::OnModuleUninstall));
}

}  // namespace web
