#include "util/json_object_text.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "util/json_members.h"

namespace util {

JsonObjectText::JsonObjectText(std::string object)
    : object_(object == "{}" ? std::string() : std::move(object)) {}

Result<std::vector<uint32_t>> JsonObjectText::MembersInKeyOrder() const {
  if (object_.empty()) return std::vector<uint32_t>();
  Result<std::vector<uint32_t>> offsets = JsonMemberOffsets(object_);
  if (!offsets.ok()) return offsets.error();
  std::vector<uint32_t>& members = *offsets;
  const std::string_view object = object_;
  const auto compare = [object](uint32_t a, uint32_t b) {
    return JsonMemberKeyCompare(object, a, b);
  };
  // Equal keys stay in arrival order (offsets grow with it), so that the last of them
  // ends its run and is the one kept.
  std::sort(members.begin(), members.end(), [&compare](uint32_t a, uint32_t b) {
    const int order = compare(a, b);
    return order != 0 ? order < 0 : a < b;
  });
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && compare(members[i], members[i + 1]) == 0) continue;
    members[kept++] = members[i];
  }
  members.resize(kept);
  return offsets;
}

Error JsonObjectText::ForEachMember(const std::function<Error(uint32_t offset)>& each) const {
  Result<std::vector<uint32_t>> members = MembersInKeyOrder();
  if (!members.ok()) return members.error();
  for (const uint32_t offset : *members) {
    if (Error err = each(offset)) return err;
  }
  return Error();
}

Error DecodeJSON(const JsonValue& value, JsonObjectText* out) {
  if (value.is_null()) return Error();
  if (value.is_object()) {
    // A whole tree, as a document parsed without a shape gives it.
    Result<std::string> text = EncodeJSON(value);
    if (!text.ok()) return text.error();
    *out = JsonObjectText(std::move(*text));
    return Error();
  }
  if (value.is_raw() && value.text().starts_with('{')) {
    if (value.text() == "{}") {
      out->object_.clear();
    } else {
      out->object_ = value.text();
    }
    return Error();
  }
  // An array is named as such, whatever its items.
  if (value.is_raw() && value.text().starts_with('[')) {
    return JsonTypeError(JsonValue::EmptyArray(), "object");
  }
  return JsonTypeError(value, "object");
}

}  // namespace util
