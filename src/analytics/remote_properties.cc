#include <utility>

#include "analytics/analytics.h"

namespace analytics {

RemoteProperties::RemoteProperties(const Properties& properties) {
  if (properties.empty()) return;
  util::Result<std::string> text = util::EncodeJSON(util::JsonValue(properties));
  // A value the writer refuses leaves the whole table out; such values cannot come from
  // a parsed document.
  if (text.ok()) object_ = std::move(*text);
}

Properties RemoteProperties::ToTable() const {
  Properties table;
  if (object_.empty()) return table;
  util::Result<util::JsonValue> parsed = util::ParseJSON(object_);
  if (parsed.ok()) (void)util::DecodeJSON(*parsed, &table);
  return table;
}

util::Error DecodeJSON(const util::JsonValue& value, RemoteProperties* out) {
  if (value.is_null()) return {};
  if (value.is_object()) {
    // A whole tree, as a document parsed without a shape gives it.
    util::Result<std::string> text = util::EncodeJSON(value);
    if (!text.ok()) return text.error();
    out->object_ = value.AsObject().empty() ? std::string() : std::move(*text);
    return {};
  }
  if (value.is_raw() && value.text().starts_with('{')) {
    if (value.text() == "{}") {
      out->object_.clear();
    } else {
      out->object_ = value.text();
    }
    return {};
  }
  // As a table's decoder answers: arrays are named as such, whatever their items.
  if (value.is_raw() && value.text().starts_with('[')) {
    return util::JsonTypeError(util::JsonValue::EmptyArray(), "object");
  }
  return util::JsonTypeError(value, "object");
}

}  // namespace analytics
