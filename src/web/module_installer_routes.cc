/*
 * Supplies the module-specific parts of the shared installer routes: the shapes and decoders of
 * the request bodies, and the properties of the finish event. The request flow itself is in
 * InstallerService, which RegisterModuleInstaller instantiates for ModuleInstallerFamily. A body
 * member has to appear in both the shape and the decoder of its type to reach the engine.
 */
#include "web/module_installer_routes.h"

#include <utility>

namespace web {

const util::JsonShape& JsonShapeOf(const ModuleInstallerCreatePathRequest*) {
  static const util::JsonShape shape =
      util::JsonShape::Record({{"path", util::JsonShape::String()}});
  return shape;
}

const util::JsonShape& JsonShapeOf(const ModuleInstallerCreateURLRequest*) {
  // The shape only names the members and their types; whether an empty version is acceptable is
  // not decided here.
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
  // The list is described down to its elements: {"permissions": ["a", "b"]} fits, with each
  // element a string.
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
  // One Read fills the whole vector, so the elements need no loop here.
  util::JsonObjectReader reader(value);
  reader.Read("permissions", &out->permissions);
  return reader.error();
}

// OnInstallerFinish calls this only after the engine has finished the installer, so `metadata`
// describes a successful result. The permissions come from the request, that is, what the client
// sent; the module's details come from the engine's answer.
analytics::Properties ModuleInstallerFamily::FinishProperties(const std::string& installer_id,
                                                              const FinishRequest& request,
                                                              const Metadata& metadata) {
  // The public key itself stays out of the event: only whether it is non-empty is reported, so an
  // empty key gives false.
  return {
      {"installer.id", installer_id},
      {"permissions", util::ToJSON(request.permissions)},
      {"module.manifest", kuv::ToJSON(metadata.manifest)},
      {"module.name", metadata.manifest.name},
      {"module.version", metadata.manifest.version},
      {"module.id", metadata.data.module_id},
      {"module.install_path", metadata.data.install_path},
      {"module.install_size", metadata.data.install_size},
      {"module.has_public_key", !metadata.data.public_key.empty()},
  };
}

void RegisterModuleInstaller(const http::RouteGroup& root,
                             std::shared_ptr<kuv::IEngineModuleInstallers> engine,
                             std::shared_ptr<analytics::IAnalyticsSession> session) {
  // Naming the family here is what selects the module group, texts and engine operations. Both
  // pointers are moved because this is their last use.
  RegisterInstallerRoutes<ModuleInstallerFamily>(root, std::move(engine), std::move(session));
}

}  // namespace web
