/*
 * Converts the stored state of an installed extension to JSON and back. ToJSON writes the members,
 * JsonShapeOf tells the parser which of them to keep and of what kind, and FromJSON copies them
 * into the record. A new field needs a line in all three, under the same name.
 */
#include "kuv/records/extension_state.h"

namespace kuv {

// Nothing is omitted here, unlike in the extension's manifest: false, 0 and empty texts are
// written out, so clients find every member present.
util::JsonValue ToJSON(const ExtensionState& state) {
  return util::JsonValue(util::JsonValue::Object{
      {"id", state.id},
      {"path", state.path},
      {"public_key", state.public_key},
      {"enabled", state.enabled},
      {"has_error", state.has_error},
      {"path_external", state.path_external},
      {"last_update_check", state.last_update_check},
      {"last_update_version", state.last_update_version},
      {"time_installed", state.time_installed},
      {"installed_size", state.installed_size},
  });
}

// The argument is only an overload tag and may be null; the library's shape embeds this one by
// calling it that way.
const util::JsonShape& JsonShapeOf(const ExtensionState*) {
  using util::JsonShape;
  static const JsonShape shape = JsonShape::Record({{"id", JsonShape::String()},
                                                    {"path", JsonShape::String()},
                                                    {"public_key", JsonShape::String()},
                                                    {"enabled", JsonShape::Bool()},
                                                    {"has_error", JsonShape::Bool()},
                                                    {"path_external", JsonShape::Bool()},
                                                    {"last_update_check", JsonShape::Number()},
                                                    {"last_update_version", JsonShape::String()},
                                                    {"time_installed", JsonShape::Number()},
                                                    {"installed_size", JsonShape::Number()}});
  return shape;
}

// Members are read independently of their order in the document, and the reader's error is handed
// back once at the end. On an error the record may be partly filled.
util::Error FromJSON(const util::JsonValue& value, ExtensionState* state) {
  util::JsonObjectReader reader(value);
  reader.Read("id", &state->id);
  reader.Read("path", &state->path);
  reader.Read("public_key", &state->public_key);
  reader.Read("enabled", &state->enabled);
  reader.Read("has_error", &state->has_error);
  reader.Read("path_external", &state->path_external);
  reader.Read("last_update_check", &state->last_update_check);
  reader.Read("last_update_version", &state->last_update_version);
  reader.Read("time_installed", &state->time_installed);
  reader.Read("installed_size", &state->installed_size);
  return reader.error();
}

}  // namespace kuv
