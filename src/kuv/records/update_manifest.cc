#include "kuv/records/update_manifest.h"

#include <utility>

#include "kuv/records/json_fields.h"

namespace kuv {

namespace jf = json_fields;

namespace {

util::Error DecodeDownload(const util::JsonValue& value, UpdateManifestDownload* download) {
  util::JsonObjectReader reader(value);
  reader.Read("platform", &download->platform);
  reader.Read("download_url", &download->download_url);
  return reader.error();
}

util::Error DecodeDownloads(const util::JsonValue& value,
                            std::vector<UpdateManifestDownload>* downloads) {
  return jf::DecodeList(value, downloads, DecodeDownload);
}

util::Error DecodeExtensionVersion(const util::JsonValue& value, UpdateManifestExtension* update) {
  util::JsonObjectReader reader(value);
  reader.Read("version", &update->version);
  reader.Read("version_name", &update->version_name);
  reader.ReadWith("downloads", &update->downloads, DecodeDownloads);
  return reader.error();
}

util::Error DecodeModuleVersion(const util::JsonValue& value, UpdateManifestModule* update) {
  util::JsonObjectReader reader(value);
  reader.Read("version", &update->version);
  reader.ReadWith("downloads", &update->downloads, DecodeDownloads);
  return reader.error();
}

util::Error DecodeExtensionEntry(const util::JsonValue& value, UpdateManifestExtensions* entry) {
  util::JsonObjectReader reader(value);
  reader.Read("id", &entry->id);
  reader.Read("count", &entry->count);
  reader.ReadWith("updates", &entry->updates,
                  [](const util::JsonValue& member, std::vector<UpdateManifestExtension>* out) {
                    return jf::DecodeList(member, out, DecodeExtensionVersion);
                  });
  return reader.error();
}

util::Error DecodeModuleEntry(const util::JsonValue& value, UpdateManifestModules* entry) {
  util::JsonObjectReader reader(value);
  reader.Read("id", &entry->id);
  reader.Read("count", &entry->count);
  reader.ReadWith("updates", &entry->updates,
                  [](const util::JsonValue& member, std::vector<UpdateManifestModule>* out) {
                    return jf::DecodeList(member, out, DecodeModuleVersion);
                  });
  return reader.error();
}

util::JsonValue UpdateToJSON(const std::string& version, const std::string& version_name) {
  util::JsonValue::Object object;
  object.emplace_back("version", version);
  jf::AddNonEmpty(object, "version_name", version_name);
  return util::JsonValue(std::move(object));
}

}  // namespace

const util::JsonShape& JsonShapeOf(const UpdateManifest*) {
  using util::JsonShape;
  static const JsonShape shape = [] {
    const JsonShape text = JsonShape::String();
    const JsonShape downloads =
        JsonShape::List(JsonShape::Record({{"platform", text}, {"download_url", text}}));
    const JsonShape extension_version =
        JsonShape::Record({{"version", text}, {"version_name", text}, {"downloads", downloads}});
    const JsonShape module_version =
        JsonShape::Record({{"version", text}, {"downloads", downloads}});
    const auto entries = [&text](const JsonShape& version) {
      return JsonShape::List(JsonShape::Record(
          {{"id", text}, {"count", JsonShape::Number()}, {"updates", JsonShape::List(version)}}));
    };
    return JsonShape::Record({{"manifest_version", text},
                              {"extensions", entries(extension_version)},
                              {"modules", entries(module_version)}});
  }();
  return shape;
}

util::Error FromJSON(const util::JsonValue& value, UpdateManifest* manifest) {
  util::JsonObjectReader reader(value);
  reader.Read("manifest_version", &manifest->manifest_version);
  reader.ReadWith("extensions", &manifest->extensions,
                  [](const util::JsonValue& member, std::vector<UpdateManifestExtensions>* out) {
                    return jf::DecodeList(member, out, DecodeExtensionEntry);
                  });
  reader.ReadWith("modules", &manifest->modules,
                  [](const util::JsonValue& member, std::vector<UpdateManifestModules>* out) {
                    return jf::DecodeList(member, out, DecodeModuleEntry);
                  });
  return reader.error();
}

util::JsonValue ToJSON(const ExtensionUpdate& update) {
  return UpdateToJSON(update.version, update.version_name);
}

util::JsonValue ToJSON(const ModuleUpdate& update) {
  return UpdateToJSON(update.version, update.version_name);
}

}  // namespace kuv
