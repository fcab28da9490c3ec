#include "analytics/wire_records.h"

#include <utility>

#include "util/json.h"
#include "util/json_members.h"
#include "util/json_shape.h"
#include "util/json_text.h"
#include "util/time_format.h"

namespace analytics {
namespace {

using util::JsonValue;

void AddText(JsonValue::Object& object, const char* key, const std::string& text, bool always) {
  if (always || !text.empty()) object.emplace_back(key, JsonValue(text));
}

void AddProperties(JsonValue::Object& object, EncodedProperties properties) {
  if (properties.empty()) return;
  object.emplace_back("properties", JsonValue::CompactRaw(std::move(properties).Take()));
}

// The record's text, written once into room for all of it: the properties may be long.
util::Result<std::string> EncodeRecord(JsonValue::Object object) {
  size_t size = 64;
  for (const auto& [key, value] : object)
    size += key.size() + value.text().size() + value.AsString().size() + 8;
  std::string text;
  text.reserve(size);
  if (util::Error err = util::AppendJSON(JsonValue(std::move(object)), &text)) return err;
  return text;
}

}  // namespace

EncodedProperties::EncodedProperties(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  for (const auto& [name, value] : members) Add(name, value);
}

void EncodedProperties::BeginMember() {
  if (object_.empty()) {
    object_.push_back('{');
  } else {
    object_.back() = ',';
  }
}

void EncodedProperties::Add(std::string_view name, std::string_view value) {
  BeginMember();
  util::json_internal::AppendJsonString(name, &object_);
  object_.push_back(':');
  object_.append(value);
  object_.push_back('}');
}

void EncodedProperties::AddFrom(std::string_view object, uint32_t offset) {
  BeginMember();
  util::AppendJsonMember(object, offset, &object_);
  object_.push_back('}');
}

EncodedProperties EncodeProperties(const Properties& properties,
                                   std::vector<util::Error>* failures) {
  EncodedProperties encoded;
  for (const auto& [name, value] : properties) {
    util::Result<std::string> text = util::EncodeJSON(value);
    if (!text.ok()) {
      failures->push_back(util::Wrapf(text.error(), "failed to marshal property {}", name));
      continue;
    }
    encoded.Add(name, *text);
  }
  return encoded;
}

EncodedProperties EncodeProperties(const RemoteProperties& properties,
                                   std::vector<util::Error>* failures) {
  EncodedProperties encoded;
  const std::string_view object = properties.text();
  encoded.Reserve(object.size());
  const util::Error err = properties.ForEachMember([&encoded, object](uint32_t offset) {
    encoded.AddFrom(object, offset);
    return util::Error();
  });
  if (err) {
    failures->push_back(util::Wrap(err, "failed to marshal properties"));
    return {};
  }
  return encoded;
}

util::Result<std::string> EncodeRequest(RequestIdentify record) {
  JsonValue::Object object;
  AddText(object, "user_id", record.user_id, true);
  AddProperties(object, std::move(record.properties));
  AddText(object, "time", record.time, false);
  return EncodeRecord(std::move(object));
}

util::Result<std::string> EncodeRequest(RequestEvent record) {
  JsonValue::Object object;
  AddText(object, "user_id", record.user_id, true);
  AddText(object, "identifier", record.identifier, true);
  AddText(object, "parent_session_id", record.parent_session_id, false);
  AddProperties(object, std::move(record.properties));
  AddText(object, "time", record.time, false);
  return EncodeRecord(std::move(object));
}

util::Result<std::string> EncodeRequest(RequestSession record) {
  JsonValue::Object object;
  AddText(object, "user_id", record.session.user_id, true);
  AddText(object, "session_id", record.session.session_id, true);
  AddText(object, "identifier", record.session.identifier, true);
  if (record.ended) object.emplace_back("ended", JsonValue(true));
  AddText(object, "parent_session_id", record.session.parent_session_id, false);
  AddProperties(object, std::move(record.properties));
  AddText(object, "time", record.time, false);
  return EncodeRecord(std::move(object));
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
