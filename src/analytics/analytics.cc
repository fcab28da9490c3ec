#include "analytics/analytics.h"

namespace analytics {

util::Error DecodeJSON(const util::JsonValue& value, RemoteIdentify* out) {
  util::JsonObjectReader reader(value);
  reader.Read("user_id", &out->user_id);
  reader.Read("properties", &out->properties);
  return reader.error();
}

util::Error DecodeJSON(const util::JsonValue& value, RemoteEvent* out) {
  util::JsonObjectReader reader(value);
  reader.Read("user_id", &out->user_id);
  reader.Read("identifier", &out->identifier);
  reader.Read("parent_session_id", &out->parent_session_id);
  reader.Read("properties", &out->properties);
  return reader.error();
}

util::Error DecodeJSON(const util::JsonValue& value, RemoteSession* out) {
  util::JsonObjectReader reader(value);
  reader.Read("user_id", &out->user_id);
  reader.Read("session_id", &out->session_id);
  reader.Read("identifier", &out->identifier);
  reader.Read("ended", &out->ended);
  reader.Read("parent_session_id", &out->parent_session_id);
  reader.Read("properties", &out->properties);
  return reader.error();
}

}  // namespace analytics
