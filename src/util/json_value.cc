/*
 * Stores a JSON value as a kind plus the fields that kind uses, and implements access, lookup,
 * comparison and destruction. Const accessors answer a kind mismatch with false, zero or an empty
 * result, whereas the non-const AsArray and AsObject replace the value with an empty container.
 * Strings, raw values and number literals store their text through SetText, which decides between
 * inline and shared storage. Objects keep members in insertion order and may hold duplicate keys,
 * so Find has a rule for choosing among them.
 */
#include <cmath>

#include "util/json.h"
#include "util/json_text.h"
#include "util/strings.h"

namespace util {
namespace {

// Scalars and empty containers answer false: destroying them goes no deeper, so the destructor can
// leave them in place.
bool HasChildren(const JsonValue& value) {
  return (value.is_array() && !value.AsArray().empty()) ||
         (value.is_object() && !value.AsObject().empty());
}

// Texts from this size on are shared between copies.
constexpr size_t kSharedTextBytes = 4096;

// Gives the accessors something to return by reference that outlives the call.
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

}  // namespace

JsonValue::JsonValue(bool value) : kind_(Kind::kBool), bool_(value) {}
JsonValue::JsonValue(int value) : JsonValue(static_cast<int64_t>(value)) {}
JsonValue::JsonValue(unsigned value) : JsonValue(static_cast<uint64_t>(value)) {}
// The text keeps every digit even where the double rounds: 9007199254740993 is stored as the
// number 9007199254740992 with its text intact.
JsonValue::JsonValue(int64_t value)
    : kind_(Kind::kNumber), number_(static_cast<double>(value)), text_(std::to_string(value)) {}
JsonValue::JsonValue(uint64_t value)
    : kind_(Kind::kNumber), number_(static_cast<double>(value)), text_(std::to_string(value)) {}
// Where int64_t is long, long long is a distinct type and needs its own overload to avoid an
// ambiguous call.
JsonValue::JsonValue(long long value) : JsonValue(static_cast<int64_t>(value)) {}
JsonValue::JsonValue(unsigned long long value) : JsonValue(static_cast<uint64_t>(value)) {}
JsonValue::JsonValue(double value) : kind_(Kind::kNumber), number_(value) {
  // Non-finite values keep no text; the writer rejects them.
  if (std::isfinite(value)) text_ = json_internal::FormatJsonNumber(value);
}
JsonValue::JsonValue(const char* value) : JsonValue(std::string(value)) {}
JsonValue::JsonValue(std::string value) : kind_(Kind::kString) { SetText(std::move(value)); }
JsonValue::JsonValue(std::string_view value) : JsonValue(std::string(value)) {}
JsonValue::JsonValue(Array value) : kind_(Kind::kArray), array_(std::move(value)) {}
JsonValue::JsonValue(Object value) : kind_(Kind::kObject), object_(std::move(value)) {}

// Keeps stack use flat for deeply nested documents. For [[[1]]], the outer array hands [[1]] to
// the work list; when that is taken off, it hands over [1], whose only item has no children and is
// destroyed in place.
JsonValue::~JsonValue() {
  if (array_.empty() && object_.empty()) return;
  // Children with children of their own are moved to a work list, so no destructor
  // below this one recurses more than one level.
  std::vector<JsonValue> pending;
  const auto detach = [&pending](Array& array, Object& object) {
    for (JsonValue& item : array) {
      if (HasChildren(item)) pending.push_back(std::move(item));
    }
    for (Member& member : object) {
      if (HasChildren(member.second)) pending.push_back(std::move(member.second));
    }
  };
  detach(array_, object_);
  while (!pending.empty()) {
    // Moved out before pop_back, because detach may push to `pending` and reallocate it while
    // walking this value's children.
    JsonValue value = std::move(pending.back());
    pending.pop_back();
    detach(value.array_, value.object_);
  }
}

// Exactly one of `text_` and `long_text_` is in use afterwards, so the other is cleared: 4095
// bytes stay inline, 4096 go to the shared string. That string is const because several values may
// point to it.
void JsonValue::SetText(std::string text) {
  if (text.size() < kSharedTextBytes) {
    text_ = std::move(text);
    long_text_.reset();
  } else {
    text_.clear();
    long_text_ = std::make_shared<const std::string>(std::move(text));
  }
}

// The text is taken as it is, without checking that it is JSON.
JsonValue JsonValue::Raw(std::string text) {
  JsonValue value;
  value.kind_ = Kind::kRaw;
  value.SetText(std::move(text));
  return value;
}

// The caller vouches that the text is already compact; nothing here verifies it. ShapedBuilder
// passes what its compactor wrote.
JsonValue JsonValue::CompactRaw(std::string text) {
  JsonValue value = Raw(std::move(text));
  value.compact_raw_ = true;
  return value;
}

// The text is kept even when it is not a JSON number; `number_` then stays at its initial value.
// Overflow is not reported either: "1e400" holds an infinity alongside its original text.
JsonValue JsonValue::NumberLiteral(std::string text) {
  JsonValue value;
  value.kind_ = Kind::kNumber;
  bool out_of_range = false;
  if (json_internal::IsJsonNumber(text)) {
    value.number_ = json_internal::ParseJsonNumber(text, &out_of_range);
  }
  value.SetText(std::move(text));
  return value;
}

bool JsonValue::AsBool() const { return kind_ == Kind::kBool && bool_; }

double JsonValue::AsDouble() const { return kind_ == Kind::kNumber ? number_ : 0; }

const std::string& JsonValue::text() const {
  return kind_ == Kind::kNumber || kind_ == Kind::kRaw ? Text() : EmptyString();
}

const std::string& JsonValue::AsString() const {
  return kind_ == Kind::kString ? Text() : EmptyString();
}

const JsonValue::Array& JsonValue::AsArray() const {
  static const Array empty;
  return kind_ == Kind::kArray ? array_ : empty;
}

// On any other kind this discards the current content, so code that only reads should go through
// the const overload.
JsonValue::Array& JsonValue::AsArray() {
  if (kind_ != Kind::kArray) *this = EmptyArray();
  return array_;
}

const JsonValue::Object& JsonValue::AsObject() const {
  static const Object empty;
  return kind_ == Kind::kObject ? object_ : empty;
}

JsonValue::Object& JsonValue::AsObject() {
  if (kind_ != Kind::kObject) *this = EmptyObject();
  return object_;
}

// Keys are compared exactly here, so setting "ID" beside an existing "id" adds a member. A
// replaced member keeps its position. The returned reference lasts only until the object's storage
// changes.
JsonValue& JsonValue::Set(std::string key, JsonValue value) {
  Object& object = AsObject();
  for (Member& member : object) {
    if (member.first == key) {
      member.second = std::move(value);
      return member.second;
    }
  }
  object.emplace_back(std::move(key), std::move(value));
  return object.back().second;
}

// Walks backwards so that the last duplicate wins, and an exact match anywhere beats one that
// differs in case. With members "id", "ID", "Id" in that order, "ID" finds the second and "iD" the
// third. KeepRecordMember depends on this choice when it drops members.
const JsonValue* JsonValue::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  const JsonValue* folded = nullptr;
  for (auto it = object_.rbegin(); it != object_.rend(); ++it) {
    if (it->first == key) return &it->second;
    if (folded == nullptr && EqualFoldAscii(it->first, key)) folded = &it->second;
  }
  return folded;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  using Kind = JsonValue::Kind;
  if ((a.kind_ == Kind::kRaw) != (b.kind_ == Kind::kRaw)) {
    // A raw value stands for the document it holds (nothing at all for null).
    const JsonValue& raw = a.kind_ == Kind::kRaw ? a : b;
    const JsonValue& other = a.kind_ == Kind::kRaw ? b : a;
    // Empty text and "undefined" are handled before parsing and equal only null. Other raw text
    // that fails to parse equals no value that is not raw.
    if (raw.Text().empty() || raw.Text() == "undefined") return other.is_null();
    const Result<JsonValue> parsed = ParseJSON(raw.Text());
    return parsed.ok() && *parsed == other;
  }
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.bool_ == b.bool_;
    case Kind::kNumber:
      // Texts first, so that literals beyond the double range still compare.
      if (!a.Text().empty() && a.Text() == b.Text()) return true;
      // Literals written differently, such as 1 and 1.0, are equal if their doubles are.
      return a.number_ == b.number_;
    case Kind::kString:
      return a.Text() == b.Text();
    case Kind::kRaw: {
      // Identical text is equal even if it is not valid JSON. Otherwise both sides must compact
      // successfully, which makes differences in white space irrelevant.
      if (a.Text() == b.Text()) return true;
      const Result<std::string> x = CompactJSON(a.Text());
      const Result<std::string> y = CompactJSON(b.Text());
      return x.ok() && y.ok() && *x == *y;
    }
    case Kind::kArray:
      return a.array_ == b.array_;
    case Kind::kObject:
      // Members are compared pairwise in order, so the same members in another order are not
      // equal.
      return a.object_ == b.object_;
  }
  return false;
}

}  // namespace util
