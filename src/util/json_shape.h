// What a decoder keeps of a document, so that parsing never builds what it would throw
// away: members a record does not know are skipped while scanning, raw values and lists
// of scalars are kept as their compact text, and a list or table stops growing at its
// first member of the wrong kind (the decoder fails there anyway). A document parsed with a shape
// decodes exactly as the whole tree would with the record's own decoder; only what that decoder
// never reads is missing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace util {

class JsonShape {
 public:
  enum class Kind { kAny, kRaw, kRawObject, kString, kNumber, kBool, kList, kMap, kRecord };
  using Members = std::vector<std::pair<std::string, JsonShape>>;

  // The whole value, as ParseJSON builds it.
  static JsonShape Any() { return JsonShape(Kind::kAny); }
  // Arrays and objects as JsonValue::Raw of their compact text; other values as they are.
  static JsonShape Raw() { return JsonShape(Kind::kRaw); }
  // An object as JsonValue::Raw of its compact text; an array becomes an empty one (its
  // decoder fails on it anyway), other values stay as they are.
  static JsonShape RawObject() { return JsonShape(Kind::kRawObject); }
  // A scalar of that kind. Any other scalar is kept (its decoder reports it); an array or
  // object becomes an empty one of its kind.
  static JsonShape String() { return JsonShape(Kind::kString); }
  static JsonShape Number() { return JsonShape(Kind::kNumber); }
  static JsonShape Bool() { return JsonShape(Kind::kBool); }
  // An array of items of `item`'s shape; items after the first of the wrong kind are
  // skipped. An array of scalars is kept whole as raw text instead, which the list
  // decoders read item by item (ForEachJsonItem). Anything else is kept as a scalar
  // shape keeps it.
  static JsonShape List(JsonShape item);
  // An object with any keys whose values have `value`'s shape; members after the first
  // of the wrong kind are skipped.
  static JsonShape Map(JsonShape value);
  // An object of which only the members named here (matched as JsonValue::Find matches
  // them) are kept, each with its shape; of several members that Find would choose
  // between only the one it chooses is kept.
  static JsonShape Record(Members members);

  Kind kind() const { return kind_; }
  // List items and map values.
  const JsonShape& element() const { return *element_; }
  const Members& members() const { return *members_; }

  // True when a decoder of this shape accepts a value of `kind` (null always).
  bool Accepts(JsonValue::Kind kind) const;

 private:
  explicit JsonShape(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::shared_ptr<const JsonShape> element_;
  std::shared_ptr<const Members> members_;
};

// ParseJSON and ParseFirstJSON keeping only what `shape` keeps. Syntax errors are the
// same as theirs: the whole text is still scanned.
Result<JsonValue> ParseJSON(std::string_view text, const JsonShape& shape);
Result<JsonValue> ParseFirstJSON(std::string_view text, const JsonShape& shape);

// ForEachJsonItem building each item of a raw list with `item`'s shape: a long list kept
// as its text is read one item at a time, and each item keeps only what its decoder reads.
Error ForEachJsonItem(const JsonValue& value, const JsonShape& item,
                      const std::function<bool(const JsonValue&)>& each);

}  // namespace util
