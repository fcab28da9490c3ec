/*
 * Supplies the extension-specific parts of the installer routes: how request bodies are scanned
 * and decoded, and what the finish event reports. Each request type has a shape and a decoder that
 * must name the same members, since a member left out of the shape is skipped in the scan and
 * never reaches the decoder. The routes themselves come from the shared template, which is
 * instantiated here with the extension family.
 */
#include "web/extension_installer_routes.h"

#include <utility>

namespace web {

// The unnamed pointer only selects the overload and is never read, so a null or unfilled request
// will do. The static shape is built on the first call and then shared by all requests; C++ makes
// that first construction thread-safe.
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
  // The permissions stay raw object text here, matching the JsonObjectText field they are decoded
  // into, so the scan builds no tree of the table.
  static const util::JsonShape shape =
      util::JsonShape::Record({{"modules", util::JsonShape::List(util::JsonShape::String())},
                               {"permissions", util::JsonShape::RawObject()}});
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
  // Both fields are optionals, so the engine can tell an absent list from an empty one.
  util::JsonObjectReader reader(value);
  reader.Read("modules", &out->modules);
  // The permissions need their own conversion, which kuv::FromJSON provides; its error comes out
  // through reader.error() like that of a plain member.
  reader.ReadWith("permissions", &out->permissions,
                  [](const util::JsonValue& member, std::optional<util::JsonObjectText>* grants) {
                    return kuv::FromJSON(member, grants);
                  });
  return reader.error();
}

// Builds the event from both sides: the modules and permissions come from the request, the
// extension's details from the metadata. The permission text is parsed into a grant table only
// here, and when the request had none the property is still present with an empty JSON value.
analytics::Properties ExtensionInstallerFamily::FinishProperties(const std::string& installer_id,
                                                                 const FinishRequest& request,
                                                                 const Metadata& metadata) {
  return {
      {"installer.id", installer_id},
      {"modules", util::ToJSON(request.modules)},
      // Checked by the engine by now: their module ids are known ones.
      {"permission", request.permissions ? kuv::ToJSON(kuv::ToGrantTable(*request.permissions))
                                         : util::JsonValue()},
      {"extension.manifest", kuv::ToJSON(metadata.manifest)},
      {"extension.name", metadata.manifest.name},
      {"extension.version", metadata.manifest.version},
      {"extension.id", metadata.data.extension_id},
      {"extension.install_path", metadata.data.install_path},
      {"extension.install_size", metadata.data.install_size},
      {"extension.has_public_key", !metadata.data.public_key.empty()},
  };
}

void RegisterExtensionInstaller(const http::RouteGroup& root,
                                std::shared_ptr<kuv::IEngineExtensionInstallers> engine,
                                std::shared_ptr<analytics::IAnalyticsSession> session) {
  RegisterInstallerRoutes<ExtensionInstallerFamily>(root, std::move(engine), std::move(session));
}

}  // namespace web
