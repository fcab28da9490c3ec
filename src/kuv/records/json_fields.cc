/*
 * Holds the non-template helpers for the records' JSON members: two that add a member only when it
 * says something, and decoders that apply the header's DecodeList and DecodeMap to plain texts.
 */
#include "kuv/records/json_fields.h"

#include <utility>

namespace kuv::json_fields {

void AddNonEmpty(util::JsonValue::Object& object, std::string key, const std::string& value) {
  if (!value.empty()) object.emplace_back(std::move(key), util::JsonValue(value));
}

void AddTrue(util::JsonValue::Object& object, std::string key, bool value) {
  if (value) object.emplace_back(std::move(key), util::JsonValue(true));
}

util::JsonValue OptionalList(const std::optional<std::vector<std::string>>& list) {
  // Null stands for "no list", while a list that is present but empty is written as `[]`.
  if (!list) return util::JsonValue();
  return util::JsonValue(*list);
}

util::Error DecodeStringList(const util::JsonValue& value, std::vector<std::string>* out) {
  return DecodeList(value, out, [](const util::JsonValue& item, std::string* text) {
    return util::DecodeJSON(item, text);
  });
}

util::Error DecodeOptionalStringList(const util::JsonValue& value,
                                     std::optional<std::vector<std::string>>* out) {
  if (value.is_null()) return {};
  // Decoding goes into a local list so that `out` becomes engaged only on success. `[]` gives an
  // engaged empty list, null leaves `out` alone.
  std::vector<std::string> list;
  if (util::Error err = DecodeStringList(value, &list)) return err;
  *out = std::move(list);
  return {};
}

util::Error DecodeStringMap(const util::JsonValue& value, util::StringMap<std::string>* out) {
  return DecodeMap(value, out, [](const util::JsonValue& item, std::string* text) {
    return util::DecodeJSON(item, text);
  });
}

}  // namespace kuv::json_fields
