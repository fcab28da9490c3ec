#include "web/module_installer_routes.h"

#include <utility>

#include "kuv/records/json_fields.h"

namespace web {

const util::JsonShape& JsonShapeOf(const ModuleInstallerCreatePathRequest*) {
  static const util::JsonShape shape =
      util::JsonShape::Record({{"path", util::JsonShape::String()}});
  return shape;
}

const util::JsonShape& JsonShapeOf(const ModuleInstallerCreateURLRequest*) {
  static const util::JsonShape shape = util::JsonShape::Record(
      {{"url", util::JsonShape::String()}, {"version", util::JsonShape::String()}});
  return shape;
}

const util::JsonShape& JsonShapeOf(const ModuleInstallerCreateIDRequest*) {
  static const util::JsonShape shape = util::JsonShape::Record(
      {{"id", util::JsonShape::String()}, {"version", util::JsonShape::String()}});
  return shape;
}

const util::JsonShape& JsonShapeOf(const ModuleInstallerFinishRequest*) {
  static const util::JsonShape shape =
      util::JsonShape::Record({{"permissions", util::JsonShape::List(util::JsonShape::String())}});
  return shape;
}

util::Error DecodeJSON(const util::JsonValue& value, ModuleInstallerCreatePathRequest* out) {
  util::JsonObjectReader reader(value);
  reader.Read("path", &out->path);
  return reader.error();
}

util::Error DecodeJSON(const util::JsonValue& value, ModuleInstallerCreateURLRequest* out) {
  util::JsonObjectReader reader(value);
  reader.Read("url", &out->url);
  reader.Read("version", &out->version);
  return reader.error();
}

util::Error DecodeJSON(const util::JsonValue& value, ModuleInstallerCreateIDRequest* out) {
  util::JsonObjectReader reader(value);
  reader.Read("id", &out->id);
  reader.Read("version", &out->version);
  return reader.error();
}

util::Error DecodeJSON(const util::JsonValue& value, ModuleInstallerFinishRequest* out) {
  util::JsonObjectReader reader(value);
  reader.ReadWith("permissions", &out->permissions, kuv::json_fields::DecodeOptionalStringList);
  return reader.error();
}

analytics::Properties ModuleInstallerFinishProperties(
    const std::string& installer_id, const ModuleInstallerFinishRequest& request,
    const kuv::ModuleInstallerMetadata& metadata) {
  return {
      {"installer.id", installer_id},
      {"permissions", kuv::json_fields::OptionalList(request.permissions)},
      {"module.manifest", kuv::ToJSON(metadata.manifest)},
      {"module.name", metadata.manifest.name},
      {"module.version", metadata.manifest.version},
      {"module.id", metadata.data.module_id},
      {"module.install_path", metadata.data.install_path},
      {"module.install_size", metadata.data.install_size},
      {"module.has_public_key", !metadata.data.public_key.empty()},
  };
}

ModuleInstallerService::ModuleInstallerService(
    std::shared_ptr<kuv::IEngine> engine, std::shared_ptr<analytics::IAnalyticsSession> session)
    : EngineRouteService(std::move(engine), std::move(session), ModuleInstallerArea()) {}

void ModuleInstallerService::OnModuleInstallerList(http::Context& ctx) const {
  const std::optional<QueryList> paging = Paging(ctx);
  if (!paging) return;
  const std::string module_id = ctx.Query("module").value_or("");
  ReplyPage(ctx, engine().ModuleInstallerGetList(paging->limit, paging->offset, module_id));
}

void ModuleInstallerService::OnModuleInstallerCreatePath(http::Context& ctx) const {
  ModuleInstallerCreatePathRequest request;
  if (!Body(ctx, &request)) return;
  const util::Result<kuv::ModuleInstallerState> state =
      engine().ModuleInstallerCreatePath(request.path);
  if (!EngineOk(ctx, state)) return;
  Event("control.web.module_installer.create.path",
        {{"path", request.path}, {"installer.id", state->id}});
  ReplyNamed(ctx, "state", kuv::ToJSON(*state));
}

void ModuleInstallerService::OnModuleInstallerCreateURL(http::Context& ctx) const {
  ModuleInstallerCreateURLRequest request;
  if (!Body(ctx, &request)) return;
  const util::Result<kuv::ModuleInstallerState> state =
      engine().ModuleInstallerCreateURL(request.url, request.version);
  if (!EngineOk(ctx, state)) return;
  Event("control.web.module_installer.create.url",
        {{"url", request.url}, {"version", request.version}, {"installer.id", state->id}});
  ReplyNamed(ctx, "state", kuv::ToJSON(*state));
}

void ModuleInstallerService::OnModuleInstallerCreateID(http::Context& ctx) const {
  ModuleInstallerCreateIDRequest request;
  if (!Body(ctx, &request)) return;
  const util::Result<kuv::ModuleInstallerState> state =
      engine().ModuleInstallerCreateID(request.id, request.version);
  if (!EngineOk(ctx, state)) return;
  Event("control.web.module_installer.create.id", {{"module.id", request.id},
                                                   {"module.version", request.version},
                                                   {"installer.id", state->id}});
  ReplyNamed(ctx, "state", kuv::ToJSON(*state));
}

void ModuleInstallerService::OnModuleInstallerState(http::Context& ctx) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  const util::Result<kuv::ModuleInstallerState> state = engine().ModuleInstallerGetState(*id);
  if (!EngineOk(ctx, state)) return;
  ReplyNamed(ctx, "state", kuv::ToJSON(*state));
}

void ModuleInstallerService::OnModuleInstallerMetadata(http::Context& ctx) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  const util::Result<kuv::ModuleInstallerMetadata> metadata =
      engine().ModuleInstallerGetMetadata(*id);
  if (!EngineOk(ctx, metadata)) return;
  // The record itself, unwrapped.
  ReplyJSON(ctx, 200, kuv::ToJSON(*metadata));
}

void ModuleInstallerService::OnModuleInstallerStart(http::Context& ctx) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  if (!EngineOk(ctx, engine().ModuleInstallerStart(*id))) return;
  Event("control.web.module_installer.start", {{"installer.id", *id}});
  ReplyDone(ctx);
}

void ModuleInstallerService::OnModuleInstallerFinish(http::Context& ctx) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  ModuleInstallerFinishRequest request;
  if (!Body(ctx, &request)) return;
  const util::Result<kuv::ModuleInstallerMetadata> metadata =
      engine().ModuleInstallerFinish(*id, request.permissions);
  if (!EngineOk(ctx, metadata)) return;
  Event("control.web.module_installer.finish",
        ModuleInstallerFinishProperties(*id, request, *metadata));
  ReplyNamed(ctx, "metadata", kuv::ToJSON(*metadata));
}

void ModuleInstallerService::OnModuleInstallerCancel(http::Context& ctx) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  if (!EngineOk(ctx, engine().ModuleInstallerCancel(*id))) return;
  Event("control.web.module_installer.cancel", {{"installer.id", *id}});
  ReplyDone(ctx);
}

void RegisterModuleInstaller(const http::RouteGroup& root, std::shared_ptr<kuv::IEngine> engine,
                             std::shared_ptr<analytics::IAnalyticsSession> session) {
  const auto service =
      std::make_shared<const ModuleInstallerService>(std::move(engine), std::move(session));
  using S = ModuleInstallerService;
  const http::RouteGroup group = root.Group("/v1/module-installer");
  group.GET("/list", Bind(service, &S::OnModuleInstallerList));
  group.POST("/create-path", Bind(service, &S::OnModuleInstallerCreatePath));
  group.POST("/create-url", Bind(service, &S::OnModuleInstallerCreateURL));
  group.POST("/create-id", Bind(service, &S::OnModuleInstallerCreateID));
  group.GET("/:id/state", Bind(service, &S::OnModuleInstallerState));
  group.GET("/:id/metadata", Bind(service, &S::OnModuleInstallerMetadata));
  group.PUT("/:id/start", Bind(service, &S::OnModuleInstallerStart));
  group.DELETE("/:id/finish", Bind(service, &S::OnModuleInstallerFinish));
  group.DELETE("/:id/cancel", Bind(service, &S::OnModuleInstallerCancel));
}

}  // namespace web
