/*
 * Keeps fields in a plain vector searched from the front, so order and duplicates survive.
 */
#include "http/headers.h"

#include <algorithm>

#include "util/strings.h"

namespace http {

void Headers::Set(std::string_view name, std::string_view value) {
  // The new field goes to the end, not to the old one's place. `value` must not view a field of
  // this name, as that is destroyed here.
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_,
                [name](const Field& field) { return util::EqualFoldAscii(field.first, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const Field& field : fields_) {
    // The view points into the stored field and holds only until the list changes.
    if (util::EqualFoldAscii(field.first, name)) return field.second;
  }
  return std::nullopt;
}

}  // namespace http
