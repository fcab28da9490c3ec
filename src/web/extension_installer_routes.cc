#include "web/extension_installer_routes.h"

#include <utility>

#include "kuv/records/json_fields.h"

namespace web {

const util::JsonShape& JsonShapeOf(const ExtensionInstallerCreatePathRequest*) {
  static const util::JsonShape shape =
      util::JsonShape::Record({{"path", util::JsonShape::String()},
                               {"icons", util::JsonShape::List(util::JsonShape::String())}});
  return shape;
}

const util::JsonShape& JsonShapeOf(const ExtensionInstallerCreateURLRequest*) {
  static const util::JsonShape shape =
      util::JsonShape::Record({{"url", util::JsonShape::String()},
                               {"version", util::JsonShape::String()},
                               {"icons", util::JsonShape::List(util::JsonShape::String())}});
  return shape;
}

const util::JsonShape& JsonShapeOf(const ExtensionInstallerCreateIDRequest*) {
  static const util::JsonShape shape =
      util::JsonShape::Record({{"id", util::JsonShape::String()},
                               {"version", util::JsonShape::String()},
                               {"icons", util::JsonShape::List(util::JsonShape::String())}});
  return shape;
}

const util::JsonShape& JsonShapeOf(const ExtensionInstallerFinishRequest*) {
  static const util::JsonShape shape = util::JsonShape::Record(
      {{"modules", util::JsonShape::List(util::JsonShape::String())},
       {"permissions", util::JsonShape::Map(util::JsonShape::List(util::JsonShape::String()))}});
  return shape;
}

util::Error DecodeJSON(const util::JsonValue& value, ExtensionInstallerCreatePathRequest* out) {
  util::JsonObjectReader reader(value);
  reader.Read("path", &out->path);
  reader.Read("icons", &out->icons);
  return reader.error();
}

util::Error DecodeJSON(const util::JsonValue& value, ExtensionInstallerCreateURLRequest* out) {
  util::JsonObjectReader reader(value);
  reader.Read("url", &out->url);
  reader.Read("version", &out->version);
  reader.Read("icons", &out->icons);
  return reader.error();
}

util::Error DecodeJSON(const util::JsonValue& value, ExtensionInstallerCreateIDRequest* out) {
  util::JsonObjectReader reader(value);
  reader.Read("id", &out->id);
  reader.Read("version", &out->version);
  reader.Read("icons", &out->icons);
  return reader.error();
}

util::Error DecodeJSON(const util::JsonValue& value, ExtensionInstallerFinishRequest* out) {
  util::JsonObjectReader reader(value);
  reader.ReadWith("modules", &out->modules, kuv::json_fields::DecodeOptionalStringList);
  reader.ReadWith("permissions", &out->permissions,
                  [](const util::JsonValue& member,
                     std::optional<kuv::ToggleLibraryExtensionPermissionsAllModules>* grants) {
                    if (member.is_null()) return util::Error();
                    kuv::ToggleLibraryExtensionPermissionsAllModules decoded;
                    if (util::Error err = kuv::FromJSON(member, &decoded)) return err;
                    *grants = std::move(decoded);
                    return util::Error();
                  });
  return reader.error();
}

analytics::Properties ExtensionInstallerFinishProperties(
    const std::string& installer_id, const ExtensionInstallerFinishRequest& request,
    const kuv::ExtensionInstallerMetadata& metadata) {
  return {
      {"installer.id", installer_id},
      {"modules", kuv::json_fields::OptionalList(request.modules)},
      {"permission", request.permissions ? kuv::ToJSON(*request.permissions) : util::JsonValue()},
      {"extension.manifest", kuv::ToJSON(metadata.manifest)},
      {"extension.name", metadata.manifest.name},
      {"extension.version", metadata.manifest.version},
      {"extension.id", metadata.data.extension_id},
      {"extension.install_path", metadata.data.install_path},
      {"extension.install_size", metadata.data.install_size},
      {"extension.has_public_key", !metadata.data.public_key.empty()},
  };
}

ExtensionInstallerService::ExtensionInstallerService(
    std::shared_ptr<kuv::IEngine> engine, std::shared_ptr<analytics::IAnalyticsSession> session)
    : EngineRouteService(std::move(engine), std::move(session), ExtensionInstallerArea()) {}

void ExtensionInstallerService::OnExtensionInstallerList(http::Context& ctx) const {
  const std::optional<QueryList> paging = Paging(ctx);
  if (!paging) return;
  const std::string extension_id = ctx.Query("extension").value_or("");
  ReplyPage(ctx, engine().ExtensionInstallerGetList(paging->limit, paging->offset, extension_id));
}

void ExtensionInstallerService::OnExtensionInstallerCreatePath(http::Context& ctx) const {
  ExtensionInstallerCreatePathRequest request;
  if (!Body(ctx, &request)) return;
  const util::Result<kuv::ExtensionInstallerState> state =
      engine().ExtensionInstallerCreatePath(request.path, request.icons);
  if (!EngineOk(ctx, state)) return;
  Event("control.web.extension_installer.create.path",
        {{"path", request.path}, {"installer.id", state->id}});
  ReplyNamed(ctx, "state", kuv::ToJSON(*state));
}

void ExtensionInstallerService::OnExtensionInstallerCreateURL(http::Context& ctx) const {
  ExtensionInstallerCreateURLRequest request;
  if (!Body(ctx, &request)) return;
  const util::Result<kuv::ExtensionInstallerState> state =
      engine().ExtensionInstallerCreateURL(request.url, request.version, request.icons);
  if (!EngineOk(ctx, state)) return;
  Event("control.web.extension_installer.create.url",
        {{"url", request.url}, {"version", request.version}, {"installer.id", state->id}});
  ReplyNamed(ctx, "state", kuv::ToJSON(*state));
}

void ExtensionInstallerService::OnExtensionInstallerCreateID(http::Context& ctx) const {
  ExtensionInstallerCreateIDRequest request;
  if (!Body(ctx, &request)) return;
  const util::Result<kuv::ExtensionInstallerState> state =
      engine().ExtensionInstallerCreateID(request.id, request.version, request.icons);
  if (!EngineOk(ctx, state)) return;
  Event("control.web.extension_installer.create.id", {{"extension.id", request.id},
                                                      {"extension.version", request.version},
                                                      {"installer.id", state->id}});
  ReplyNamed(ctx, "state", kuv::ToJSON(*state));
}

void ExtensionInstallerService::OnExtensionInstallerState(http::Context& ctx) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  const util::Result<kuv::ExtensionInstallerState> state = engine().ExtensionInstallerGetState(*id);
  if (!EngineOk(ctx, state)) return;
  ReplyNamed(ctx, "state", kuv::ToJSON(*state));
}

void ExtensionInstallerService::OnExtensionInstallerMetadata(http::Context& ctx) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  const util::Result<kuv::ExtensionInstallerMetadata> metadata =
      engine().ExtensionInstallerGetMetadata(*id);
  if (!EngineOk(ctx, metadata)) return;
  // The record itself, unwrapped.
  ReplyJSON(ctx, 200, kuv::ToJSON(*metadata));
}

void ExtensionInstallerService::OnExtensionInstallerStart(http::Context& ctx) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  if (!EngineOk(ctx, engine().ExtensionInstallerStart(*id))) return;
  Event("control.web.extension_installer.start", {{"installer.id", *id}});
  ReplyDone(ctx);
}

void ExtensionInstallerService::OnExtensionInstallerFinish(http::Context& ctx) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  ExtensionInstallerFinishRequest request;
  if (!Body(ctx, &request)) return;
  const util::Result<kuv::ExtensionInstallerMetadata> metadata =
      engine().ExtensionInstallerFinish(*id, request.modules, request.permissions);
  if (!EngineOk(ctx, metadata)) return;
  Event("control.web.extension_installer.finish",
        ExtensionInstallerFinishProperties(*id, request, *metadata));
  ReplyNamed(ctx, "metadata", kuv::ToJSON(*metadata));
}

void ExtensionInstallerService::OnExtensionInstallerCancel(http::Context& ctx) const {
  const std::optional<std::string> id = Id(ctx);
  if (!id) return;
  if (!EngineOk(ctx, engine().ExtensionInstallerCancel(*id))) return;
  Event("control.web.extension_installer.cancel", {{"installer.id", *id}});
  ReplyDone(ctx);
}

void RegisterExtensionInstaller(const http::RouteGroup& root, std::shared_ptr<kuv::IEngine> engine,
                                std::shared_ptr<analytics::IAnalyticsSession> session) {
  const auto service =
      std::make_shared<const ExtensionInstallerService>(std::move(engine), std::move(session));
  using S = ExtensionInstallerService;
  const http::RouteGroup group = root.Group("/v1/extension-installer");
  group.GET("/list", Bind(service, &S::OnExtensionInstallerList));
  group.POST("/create-path", Bind(service, &S::OnExtensionInstallerCreatePath));
  group.POST("/create-url", Bind(service, &S::OnExtensionInstallerCreateURL));
  group.POST("/create-id", Bind(service, &S::OnExtensionInstallerCreateID));
  group.GET("/:id/state", Bind(service, &S::OnExtensionInstallerState));
  group.GET("/:id/metadata", Bind(service, &S::OnExtensionInstallerMetadata));
  group.PUT("/:id/start", Bind(service, &S::OnExtensionInstallerStart));
  group.DELETE("/:id/finish", Bind(service, &S::OnExtensionInstallerFinish));
  group.DELETE("/:id/cancel", Bind(service, &S::OnExtensionInstallerCancel));
}

}  // namespace web
