#include "analytics/wire_records.h"

#include <utility>

#include "util/json.h"
#include "util/json_members.h"
#include "util/json_scanner.h"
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

// Properties from this size on are written in place (EncodeRecord below), in room kept
// for the members written around them; shorter ones are copied into a record of their
// exact size.
constexpr size_t kLongProperties = 64 * 1024;
constexpr size_t kRecordRoom = 512;

size_t RoomFor(size_t properties) {
  return properties >= kLongProperties ? properties + kRecordRoom : properties;
}

// The record's text, written once into room for all of it.
util::Result<std::string> EncodeRecord(JsonValue::Object object) {
  size_t size = 64;
  for (const auto& [key, value] : object)
    size += key.size() + value.text().size() + value.AsString().size() + 8;
  std::string text;
  text.reserve(size);
  if (util::Error err = util::AppendJSON(JsonValue(std::move(object)), &text)) return err;
  return text;
}

// The record's text: the members of `head`, "properties" (left out when there are
// none), then the members of `tail`. Long properties' text becomes the record's, with the
// members around it written into the room it keeps: it is not copied.
util::Result<std::string> EncodeRecord(JsonValue::Object head, EncodedProperties properties,
                                       JsonValue::Object tail) {
  // Text the writer would change goes through it.
  if (properties.text().size() < kLongProperties ||
      properties.text().find_first_of("<>&\xE2") != std::string::npos) {
    AddProperties(head, std::move(properties));
    for (auto& member : tail) head.push_back(std::move(member));
    return EncodeRecord(std::move(head));
  }
  util::Result<std::string> before = util::EncodeJSON(JsonValue(std::move(head)));
  if (!before.ok()) return before.error();
  util::Result<std::string> after = util::EncodeJSON(JsonValue(std::move(tail)));
  if (!after.ok()) return after.error();
  before->pop_back();  // "}"
  if (before->size() > 1) before->push_back(',');
  before->append(R"("properties":)");
  // The tail's members and its "}" follow the properties.
  const std::string_view tail_members = std::string_view(*after).substr(1);
  std::string text = std::move(properties).Take();
  text.reserve(text.size() + before->size() + tail_members.size() + 1);
  text.insert(0, *before);
  if (tail_members.size() > 1) text.push_back(',');
  text.append(tail_members);
  return text;
}

// A record's text as a raw JSON value writes it. Records are the compact text the
// encoder made (or read back from a saved batch and compacted): such text is checked and
// handed on as it stands; the rest goes through the writer into `rewritten`.
util::Result<std::string_view> RecordText(const std::string& record, std::string* rewritten) {
  util::json_internal::JsonIgnoringHandler checked;
  if (record.empty() || record.find_first_of("<>&\xE2") != std::string::npos ||
      util::json_internal::ScanJson(record, util::json_internal::TrailingData::kReject, &checked)) {
    rewritten->clear();
    if (util::Error err = util::AppendJSON(JsonValue::Raw(record), rewritten)) return err;
    return std::string_view(*rewritten);
  }
  return std::string_view(record);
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

util::Error EncodedProperties::AddJSON(std::string_view name, const util::JsonValue& value) {
  const size_t before = object_.size();
  const char last = object_.empty() ? '\0' : object_.back();
  BeginMember();
  util::json_internal::AppendJsonString(name, &object_);
  object_.push_back(':');
  if (util::Error err = util::AppendJSON(value, &object_)) {
    object_.resize(before);
    if (before > 0) object_.back() = last;
    return err;
  }
  object_.push_back('}');
  return {};
}

void EncodedProperties::AddFrom(std::string_view object, uint32_t offset) {
  BeginMember();
  util::AppendJsonMember(object, offset, &object_);
  object_.push_back('}');
}

EncodedProperties EncodeProperties(const Properties& properties,
                                   std::vector<util::Error>* failures) {
  EncodedProperties encoded;
  // Room for the usual case at once: a long text value then grows no copies.
  size_t size = 2;
  for (const auto& [name, value] : properties) {
    size += name.size() + value.text().size() + value.AsString().size() + 8;
  }
  encoded.Reserve(RoomFor(size));
  for (const auto& [name, value] : properties) {
    if (util::Error err = encoded.AddJSON(name, value)) {
      failures->push_back(util::Wrapf(err, "failed to marshal property {}", name));
    }
  }
  return encoded;
}

EncodedProperties EncodeProperties(const RemoteProperties& properties,
                                   std::vector<util::Error>* failures) {
  EncodedProperties encoded;
  const std::string_view object = properties.text();
  encoded.Reserve(RoomFor(object.size()));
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
  JsonValue::Object head;
  AddText(head, "user_id", record.user_id, true);
  JsonValue::Object tail;
  AddText(tail, "time", record.time, false);
  return EncodeRecord(std::move(head), std::move(record.properties), std::move(tail));
}

util::Result<std::string> EncodeRequest(RequestEvent record) {
  JsonValue::Object head;
  AddText(head, "user_id", record.user_id, true);
  AddText(head, "identifier", record.identifier, true);
  AddText(head, "parent_session_id", record.parent_session_id, false);
  JsonValue::Object tail;
  AddText(tail, "time", record.time, false);
  return EncodeRecord(std::move(head), std::move(record.properties), std::move(tail));
}

util::Result<std::string> EncodeRequest(RequestSession record) {
  JsonValue::Object object;
  AddText(object, "user_id", record.session.user_id, true);
  AddText(object, "session_id", record.session.session_id, true);
  AddText(object, "identifier", record.session.identifier, true);
  if (record.ended) object.emplace_back("ended", JsonValue(true));
  AddText(object, "parent_session_id", record.session.parent_session_id, false);
  JsonValue::Object tail;
  AddText(tail, "time", record.time, false);
  return EncodeRecord(std::move(object), std::move(record.properties), std::move(tail));
}

util::Error WriteBatch(const RequestBatch& batch, const BatchTextSink& sink) {
  if (batch.batch.empty()) return sink(R"({"batch":null})");
  if (util::Error err = sink(R"({"batch":[)")) return err;
  std::string piece;
  std::string rewritten;
  for (size_t i = 0; i < batch.batch.size(); ++i) {
    const RequestBatchEntry& entry = batch.batch[i];
    util::Result<std::string_view> record = RecordText(entry.value, &rewritten);
    if (!record.ok()) return record.error();
    piece.assign(i == 0 ? R"({"type":)" : R"(,{"type":)");
    util::json_internal::AppendJsonString(entry.type, &piece);
    piece.append(R"(,"value":)");
    if (util::Error err = sink(piece)) return err;
    // The record goes on as it is: a long one is never copied into the batch's text.
    if (util::Error err = sink(*record)) return err;
    if (util::Error err = sink("}")) return err;
  }
  return sink("]}");
}

util::Result<std::string> EncodeBatch(const RequestBatch& batch) {
  // Written straight into room for the whole batch: its records may be long.
  size_t size = 16;
  for (const RequestBatchEntry& entry : batch.batch) {
    size += entry.type.size() + entry.value.size() + 32;
  }
  std::string text;
  text.reserve(size);
  if (util::Error err = WriteBatch(batch, [&text](std::string_view piece) {
        text.append(piece);
        return util::Error();
      })) {
    return err;
  }
  return text;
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

namespace {

// Reads a batch with `shape`, which keeps the entries' values or leaves them out.
util::Result<RequestBatch> ReadBatch(std::string_view text, const util::JsonShape& shape) {
  util::Result<JsonValue> value = util::ParseJSON(text, shape);
  if (!value.ok()) return value.error();
  RequestBatch batch;
  util::JsonObjectReader reader(*value);
  reader.Read("batch", &batch.batch);
  if (util::Error err = reader.error()) return err;
  return batch;
}

}  // namespace

util::Result<RequestBatch> DecodeBatch(std::string_view text) {
  // Entry values pass through as the text they were saved as.
  static const util::JsonShape shape = util::JsonShape::Record(
      {{"batch", util::JsonShape::List(util::JsonShape::Record(
                     {{"type", util::JsonShape::String()}, {"value", util::JsonShape::Raw()}}))}});
  return ReadBatch(text, shape);
}

util::Error CheckBatch(std::string_view text) {
  // A value of any form is taken as it stands, so leaving the values out changes no
  // outcome: only what a value would cost is saved.
  static const util::JsonShape shape = util::JsonShape::Record(
      {{"batch",
        util::JsonShape::List(util::JsonShape::Record({{"type", util::JsonShape::String()}}))}});
  return ReadBatch(text, shape).error();
}

std::string RecordTime(std::chrono::system_clock::time_point time) {
  return util::FormatRecordTime(util::LocalCivilTime(time));
}

}  // namespace analytics
