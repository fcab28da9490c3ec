#include <utility>

#include "analytics/analytics.h"

namespace analytics {

RemoteProperties ToRemoteProperties(const Properties& properties) {
  util::Result<std::string> text = util::EncodeJSON(util::JsonValue(properties));
  // A value the writer refuses leaves the whole table out; such values cannot come from
  // a parsed document.
  return text.ok() ? RemoteProperties(std::move(*text)) : RemoteProperties();
}

Properties ToTable(const RemoteProperties& properties) {
  Properties table;
  if (properties.empty()) return table;
  util::Result<util::JsonValue> parsed = util::ParseJSON(properties.text());
  if (parsed.ok()) (void)util::DecodeJSON(*parsed, &table);
  return table;
}

}  // namespace analytics
