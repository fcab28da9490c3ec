// Helpers shared by the engine's records for their JSON forms: omitted-when-empty
// members, decoders for lists and tables with the reader's rules (null leaves the
// field as it was, a value of the wrong kind is an error), and whole manifest documents.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/json_shape.h"
#include "util/string_map.h"

namespace kuv::json_fields {

// Adds the member only when the text is not empty.
void AddNonEmpty(util::JsonValue::Object& object, std::string key, const std::string& value);
// Adds the member only when the flag is set.
void AddTrue(util::JsonValue::Object& object, std::string key, bool value);

// A list that is written as null when absent.
util::JsonValue OptionalList(const std::optional<std::vector<std::string>>& list);

util::Error DecodeStringList(const util::JsonValue& value, std::vector<std::string>* out);
util::Error DecodeOptionalStringList(const util::JsonValue& value,
                                     std::optional<std::vector<std::string>>* out);
util::Error DecodeStringMap(const util::JsonValue& value, util::StringMap<std::string>* out);

// A list of records, each decoded by `decode` into a fresh value. A null member
// becomes a zero record, as it would have been written. `count`, when the caller has
// counted the items already, spares a second scan of a list kept as text.
template <typename T, typename Decoder>
util::Error DecodeList(const util::JsonValue& value, std::vector<T>* out, Decoder decode,
                       std::optional<size_t> count = std::nullopt) {
  if (value.is_null()) return {};
  std::vector<T> items;
  items.reserve(count ? *count : util::CountJsonItems(value));
  util::Error failed;
  const util::Error err =
      util::ForEachJsonItem(value, [&items, &failed, &decode](const util::JsonValue& item) {
        T decoded{};
        failed = decode(item, &decoded);
        if (failed) return false;
        items.push_back(std::move(decoded));
        return true;
      });
  if (err) return err;
  if (failed) return failed;
  *out = std::move(items);
  return {};
}

// A table of records keyed by text; the last of duplicate keys wins.
template <typename T, typename Compare, typename Decoder>
util::Error DecodeMap(const util::JsonValue& value, std::map<std::string, T, Compare>* out,
                      Decoder decode) {
  if (value.is_null()) return {};
  if (!value.is_object()) return util::JsonTypeError(value, "object");
  std::map<std::string, T, Compare> entries;
  for (const auto& [key, member] : value.AsObject()) {
    T decoded{};
    if (util::Error err = decode(member, &decoded)) return err;
    entries[key] = std::move(decoded);
  }
  *out = std::move(entries);
  return {};
}

// A table of records written in sorted key order.
template <typename T, typename Compare, typename Encoder>
util::JsonValue EncodeMap(const std::map<std::string, T, Compare>& entries, Encoder encode) {
  util::JsonValue::Object object;
  object.reserve(entries.size());
  for (const auto& [key, value] : entries) object.emplace_back(key, encode(value));
  return util::JsonValue(std::move(object));
}

template <typename T, typename Encoder>
util::JsonValue EncodeList(const std::vector<T>& items, Encoder encode) {
  util::JsonValue::Array array;
  array.reserve(items.size());
  for (const T& item : items) array.push_back(encode(item));
  return util::JsonValue(std::move(array));
}

// Decodes a whole manifest document (data after the value is an error) into `record`,
// building only what the record's `JsonShapeOf` keeps, and checks its "manifest_version"
// against `version`. Both manifests the engine reads from disk fail with these texts.
template <typename T>
util::Error DecodeManifestDocument(std::string_view data, std::string_view version, T* record) {
  util::Result<util::JsonValue> document =
      util::ParseJSON(data, JsonShapeOf(static_cast<const T*>(record)));
  if (!document.ok()) return util::Wrap(document.error(), "invalid json");
  if (util::Error err = FromJSON(*document, record)) return util::Wrap(err, "invalid json");
  if (record->manifest_version.empty()) return util::NewError("missing manifest version");
  if (record->manifest_version != version) {
    return util::Errorf("invalid manifest version {}", record->manifest_version);
  }
  return {};
}

}  // namespace kuv::json_fields
