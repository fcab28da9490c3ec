/*
 * Describes and decodes the three records that arrive from the platform as JSON. Each record has a
 * shape, which lists the keys to be read, and a decoder, which copies those keys into the struct.
 * The two lists have to agree, so a new field needs a line in both.
 */
#include "analytics/analytics.h"

namespace analytics {
namespace {

using util::JsonShape;

JsonShape Text() { return JsonShape::String(); }
// A raw shape fits RemoteProperties, which stores the object's text rather than a tree of its
// members.
JsonShape PropertyTable() { return JsonShape::RawObject(); }

}  // namespace

// The pointer only selects the overload and is never read, so a null of the right type will do.
// The shape is built on the first call and shared afterwards.
const util::JsonShape& JsonShapeOf(const RemoteIdentify*) {
  static const JsonShape shape =
      JsonShape::Record({{"user_id", Text()}, {"properties", PropertyTable()}});
  return shape;
}

const util::JsonShape& JsonShapeOf(const RemoteEvent*) {
  static const JsonShape shape = JsonShape::Record({{"user_id", Text()},
                                                    {"identifier", Text()},
                                                    {"parent_session_id", Text()},
                                                    {"properties", PropertyTable()}});
  return shape;
}

const util::JsonShape& JsonShapeOf(const RemoteSession*) {
  static const JsonShape shape = JsonShape::Record({{"user_id", Text()},
                                                    {"session_id", Text()},
                                                    {"identifier", Text()},
                                                    {"ended", JsonShape::Bool()},
                                                    {"parent_session_id", Text()},
                                                    {"properties", PropertyTable()}});
  return shape;
}

util::Error DecodeJSON(const util::JsonValue& value, RemoteIdentify* out) {
  util::JsonObjectReader reader(value);
  // A missing id leaves the field empty, which the service later replaces with the current user.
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
  // Without this key the field keeps its default of false, so the service treats the session as
  // active.
  reader.Read("ended", &out->ended);
  reader.Read("parent_session_id", &out->parent_session_id);
  reader.Read("properties", &out->properties);
  return reader.error();
}

}  // namespace analytics
