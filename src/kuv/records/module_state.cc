/*
 * Converts a module's state to and from JSON. Encoder, shape and reader name the same five members
 * and have to change together, because a member the shape doesn't list is skipped while scanning
 * and never gets to the reader.
 */
#include "kuv/records/module_state.h"

namespace kuv {

util::JsonValue ToJSON(const ModuleState& state) {
  return util::JsonValue(util::JsonValue::Object{
      {"id", state.id},
      {"path", state.path},
      {"public_key", state.public_key},
      {"last_update_check", state.last_update_check},
      {"last_update_version", state.last_update_version},
  });
}

const util::JsonShape& JsonShapeOf(const ModuleState*) {
  using util::JsonShape;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const JsonShape shape = JsonShape::Record({{"id", JsonShape::String()},
                                                    {"path", JsonShape::String()},
                                                    {"public_key", JsonShape::String()},
                                                    {"last_update_check", JsonShape::Number()},
                                                    {"last_update_version", JsonShape::String()}});
  return shape;
}

util::Error FromJSON(const util::JsonValue& value, ModuleState* state) {
  util::JsonObjectReader reader(value);
  reader.Read("id", &state->id);
  reader.Read("path", &state->path);
  reader.Read("public_key", &state->public_key);
  reader.Read("last_update_check", &state->last_update_check);
  reader.Read("last_update_version", &state->last_update_version);
  // The reads above return nothing that is checked here, so a failure in one of them comes out
  // only through this call.
  return reader.error();
}

}  // namespace kuv
