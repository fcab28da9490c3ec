/*
 * Encodes the progress and the findings of extension and module installers as JSON. It works in
 * one direction only: there are no decoders or shapes here, since these records are built by the
 * engine and not read back by this code. The two metadata encoders assemble their result from the
 * encoders of their parts.
 */
#include "kuv/records/installer_records.h"

namespace kuv {

// Each member is written even at its default, so "error" is present as an empty text while
// "failed" is false.
util::JsonValue ToJSON(const ExtensionInstallerState& state) {
  return util::JsonValue(util::JsonValue::Object{
      {"id", state.id},
      {"running", state.running},
      {"metadata", state.metadata},
      {"completed", state.completed},
      {"total", state.total},
      {"now", state.now},
      {"failed", state.failed},
      {"error", state.error},
  });
}

util::JsonValue ToJSON(const ExtensionInstallerData& data) {
  return util::JsonValue(util::JsonValue::Object{
      {"extension_id", data.extension_id},
      {"temporary_path", data.temporary_path},
      {"install_path", data.install_path},
      {"install_size", data.install_size},
      {"public_key", data.public_key},
  });
}

// The manifest's own encoder drops empty optional members, so "manifest" may lack keys, while the
// members of "data" are all present.
util::JsonValue ToJSON(const ExtensionInstallerMetadata& metadata) {
  return util::JsonValue(util::JsonValue::Object{
      {"manifest", ToJSON(metadata.manifest)},
      {"modules", ToJSON(metadata.modules)},
      {"permissions", ToJSON(metadata.permissions)},
      {"data", ToJSON(metadata.data)},
  });
}

// "metadata" and "manifest" are flags here; the records under similar names come from
// ModuleInstallerMetadata.
util::JsonValue ToJSON(const ModuleInstallerState& state) {
  return util::JsonValue(util::JsonValue::Object{
      {"id", state.id},
      {"metadata", state.metadata},
      {"manifest", state.manifest},
      {"completed", state.completed},
      {"total", state.total},
      {"now", state.now},
      {"failed", state.failed},
      {"error", state.error},
  });
}

util::JsonValue ToJSON(const ModuleInstallerData& data) {
  return util::JsonValue(util::JsonValue::Object{
      {"module_id", data.module_id},
      {"temporary_path", data.temporary_path},
      {"install_path", data.install_path},
      {"install_size", data.install_size},
      {"public_key", data.public_key},
  });
}

util::JsonValue ToJSON(const ModuleInstallerMetadata& metadata) {
  return util::JsonValue(util::JsonValue::Object{
      {"manifest", ToJSON(metadata.manifest)},
      {"permissions", ToJSON(metadata.permissions)},
      {"data", ToJSON(metadata.data)},
  });
}

}  // namespace kuv
