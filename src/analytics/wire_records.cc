#include "analytics/wire_records.h"

#include "util/json.h"
#include "util/json_shape.h"
#include "util/time_format.h"

namespace analytics {
namespace {

using util::JsonValue;

void AddText(JsonValue::Object& object, const char* key, const std::string& text, bool always) {
  if (always || !text.empty()) object.emplace_back(key, JsonValue(text));
}

void AddProperties(JsonValue::Object& object, const EncodedProperties& properties) {
  if (properties.empty()) return;
  JsonValue::Object members;
  members.reserve(properties.size());
  for (const auto& [name, text] : properties) members.emplace_back(name, JsonValue::Raw(text));
  object.emplace_back("properties", JsonValue(std::move(members)));
}

}  // namespace

EncodedProperties EncodeProperties(const Properties& properties,
                                   std::vector<util::Error>* failures) {
  EncodedProperties encoded;
  encoded.reserve(properties.size());
  for (const auto& [name, value] : properties) {
    util::Result<std::string> text = util::EncodeJSON(value);
    if (!text.ok()) {
      failures->push_back(util::Wrapf(text.error(), "failed to marshal property {}", name));
      continue;
    }
    encoded.emplace_back(name, std::move(*text));
  }
  return encoded;
}

util::Result<std::string> EncodeRequest(const RequestIdentify& record) {
  JsonValue::Object object;
  AddText(object, "user_id", record.user_id, true);
  AddProperties(object, record.properties);
  AddText(object, "time", record.time, false);
  return util::EncodeJSON(JsonValue(std::move(object)));
}

util::Result<std::string> EncodeRequest(const RequestEvent& record) {
  JsonValue::Object object;
  AddText(object, "user_id", record.user_id, true);
  AddText(object, "identifier", record.identifier, true);
  AddText(object, "parent_session_id", record.parent_session_id, false);
  AddProperties(object, record.properties);
  AddText(object, "time", record.time, false);
  return util::EncodeJSON(JsonValue(std::move(object)));
}

util::Result<std::string> EncodeRequest(const RequestSession& record) {
  JsonValue::Object object;
  AddText(object, "user_id", record.session.user_id, true);
  AddText(object, "session_id", record.session.session_id, true);
  AddText(object, "identifier", record.session.identifier, true);
  if (record.ended) object.emplace_back("ended", JsonValue(true));
  AddText(object, "parent_session_id", record.session.parent_session_id, false);
  AddProperties(object, record.properties);
  AddText(object, "time", record.time, false);
  return util::EncodeJSON(JsonValue(std::move(object)));
}

util::Result<std::string> EncodeBatch(const RequestBatch& batch) {
  JsonValue entries;
  if (!batch.batch.empty()) {
    JsonValue::Array array;
    array.reserve(batch.batch.size());
    for (const RequestBatchEntry& entry : batch.batch) {
      array.emplace_back(JsonValue::Object{{"type", JsonValue(entry.type)},
                                           {"value", JsonValue::Raw(entry.value)}});
    }
    entries = JsonValue(std::move(array));
  }
  return util::EncodeJSON(JsonValue(JsonValue::Object{{"batch", std::move(entries)}}));
}

util::Error DecodeJSON(const util::JsonValue& value, RequestBatchEntry* out) {
  util::JsonObjectReader reader(value);
  util::JsonValue record;
  reader.Read("type", &out->type);
  reader.Read("value", &record);
  if (util::Error err = reader.error()) return err;
  util::Result<std::string> text = util::EncodeJSON(record);
  if (!text.ok()) return text.error();
  out->value = std::move(*text);
  return {};
}

util::Result<RequestBatch> DecodeBatch(std::string_view text) {
  // Entry values pass through as the text they were saved as.
  static const util::JsonShape shape = util::JsonShape::Record(
      {{"batch", util::JsonShape::List(util::JsonShape::Record(
                     {{"type", util::JsonShape::String()}, {"value", util::JsonShape::Raw()}}))}});
  util::Result<JsonValue> value = util::ParseJSON(text, shape);
  if (!value.ok()) return value.error();
  RequestBatch batch;
  util::JsonObjectReader reader(*value);
  reader.Read("batch", &batch.batch);
  if (util::Error err = reader.error()) return err;
  return batch;
}

std::string RecordTime(std::chrono::system_clock::time_point time) {
  return util::FormatRecordTime(util::LocalCivilTime(time));
}

}  // namespace analytics
