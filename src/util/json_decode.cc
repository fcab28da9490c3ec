/*
 * Turns parsed JSON values into C++ targets. Each scalar decoder works in one order: a raw value
 * is parsed and decoded again, null succeeds and leaves the target alone, a wrong kind is a type
 * error, and the target is written last, so a failed decode leaves it unchanged. JsonObjectReader
 * looks members up by key, passes them to the matching DecodeJSON overload and keeps the first
 * error, so a run of reads shares one result.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "util/excerpt.h"
#include "util/json.h"
#include "util/json_object_text.h"
#include "util/string_list.h"

namespace util {
namespace {

std::string_view KindName(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
      return "bool";
    case JsonValue::Kind::kNumber:
      return "number";
    case JsonValue::Kind::kString:
      return "string";
    case JsonValue::Kind::kArray:
      return "array";
    case JsonValue::Kind::kObject:
      return "object";
    case JsonValue::Kind::kRaw:
      return "raw value";
  }
  return "value";
}

// Shared by integers that do not parse or fit and by doubles that are not finite; the message
// shows the number as written, through Excerpt.
Error NumberError(const JsonValue& value, std::string_view type_name) {
  return Errorf("json: cannot unmarshal number {} into value of type {}", Excerpt(value.text()),
                type_name);
}

// Raw values are decoded as the document they hold.
template <typename T>
bool DecodeRaw(const JsonValue& value, T* out, Error* err) {
  // False means "not raw, go on"; true means the decode is over and `err` holds its outcome, which
  // may be success.
  if (!value.is_raw()) return false;
  // Empty raw text acts like null: success, with the target untouched.
  if (value.text().empty()) {
    *err = Error();
    return true;
  }
  // Calls back into the DecodeJSON overload for T. ParseJSON builds no raw values, so this nests
  // one level at the most.
  Result<JsonValue> parsed = ParseJSON(value.text());
  *err = parsed.ok() ? DecodeJSON(*parsed, out) : parsed.error();
  return true;
}

// Integers take no fraction or exponent and must fit, as in the source's own type.
template <typename Int>
Error DecodeInteger(const JsonValue& value, Int* out, std::string_view type_name) {
  // A raw value ends here even when it decoded well, since `err` is then simply empty.
  if (Error err; DecodeRaw(value, out, &err)) return err;
  if (value.is_null()) return Error();
  if (!value.is_number()) return JsonTypeError(value, type_name);
  const std::string& text = value.text();
  // Parsed into a local first, so that a number that fails halfway does not reach `*out`.
  Int parsed{};
  const std::from_chars_result result =
      std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Both tests are needed: from_chars stops quietly at the first character it cannot use, so "1.5"
  // and "1e3" parse as 1 but leave `ptr` short of the end. The error code covers values out of
  // range, and "-1" for an unsigned type.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    return NumberError(value, type_name);
  }
  *out = parsed;
  return Error();
}

}  // namespace

Error JsonTypeError(const JsonValue& value, std::string_view type_name) {
  return Errorf("json: cannot unmarshal {} into value of type {}", KindName(value), type_name);
}

Error DecodeJSON(const JsonValue& value, bool* out) {
  if (Error err; DecodeRaw(value, out, &err)) return err;
  if (value.is_null()) return Error();
  if (!value.is_bool()) return JsonTypeError(value, "bool");
  *out = value.AsBool();
  return Error();
}

Error DecodeJSON(const JsonValue& value, std::string* out) {
  if (Error err; DecodeRaw(value, out, &err)) return err;
  if (value.is_null()) return Error();
  if (!value.is_string()) return JsonTypeError(value, "string");
  *out = value.AsString();
  return Error();
}

Error DecodeJSON(const JsonValue& value, int* out) { return DecodeInteger(value, out, "int"); }

Error DecodeJSON(const JsonValue& value, int64_t* out) {
  return DecodeInteger(value, out, "int64");
}

Error DecodeJSON(const JsonValue& value, uint64_t* out) {
  return DecodeInteger(value, out, "uint64");
}

Error DecodeJSON(const JsonValue& value, double* out) {
  if (Error err; DecodeRaw(value, out, &err)) return err;
  if (value.is_null()) return Error();
  if (!value.is_number()) return JsonTypeError(value, "float64");
  const double number = value.AsDouble();
  if (!std::isfinite(number)) return NumberError(value, "float64");
  *out = number;
  return Error();
}

// Takes the value as it is, raw or not. Unlike in the scalar decoders, null overwrites the target
// here.
Error DecodeJSON(const JsonValue& value, JsonValue* out) {
  *out = value;
  return Error();
}

JsonObjectReader::JsonObjectReader(const JsonValue& value) {
  // Only a pointer is kept, so `value` must outlive the reader. Null gives neither an object nor
  // an error: every later read then finds no member.
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    error_ = JsonTypeError(value, "object");
  }
}

const JsonValue* JsonObjectReader::Member(std::string_view key) const {
  return object_ == nullptr ? nullptr : object_->Find(key);
}

// Later errors are dropped, but later reads still run and may still fill their targets.
void JsonObjectReader::Keep(Error err) {
  if (err && !error_) error_ = std::move(err);
}

void JsonObjectReader::Read(std::string_view key, bool* out) {
  // An absent member is no error and leaves `*out` at whatever the caller put there, just as a
  // null one does for a bool.
  if (const JsonValue* member = Member(key)) Keep(DecodeJSON(*member, out));
}
void JsonObjectReader::Read(std::string_view key, std::string* out) {
  if (const JsonValue* member = Member(key)) Keep(DecodeJSON(*member, out));
}
void JsonObjectReader::Read(std::string_view key, int* out) {
  if (const JsonValue* member = Member(key)) Keep(DecodeJSON(*member, out));
}
void JsonObjectReader::Read(std::string_view key, int64_t* out) {
  if (const JsonValue* member = Member(key)) Keep(DecodeJSON(*member, out));
}
void JsonObjectReader::Read(std::string_view key, uint64_t* out) {
  if (const JsonValue* member = Member(key)) Keep(DecodeJSON(*member, out));
}
void JsonObjectReader::Read(std::string_view key, double* out) {
  if (const JsonValue* member = Member(key)) Keep(DecodeJSON(*member, out));
}
void JsonObjectReader::Read(std::string_view key, JsonValue* out) {
  if (const JsonValue* member = Member(key)) Keep(DecodeJSON(*member, out));
}
void JsonObjectReader::Read(std::string_view key, std::vector<std::string>* out) {
  if (const JsonValue* member = Member(key)) Keep(DecodeJSON(*member, out));
}
void JsonObjectReader::Read(std::string_view key, StringList* out) {
  if (const JsonValue* member = Member(key)) Keep(DecodeJSON(*member, out));
}
void JsonObjectReader::Read(std::string_view key, std::optional<StringList>* out) {
  if (const JsonValue* member = Member(key)) Keep(DecodeJSON(*member, out));
}
void JsonObjectReader::Read(std::string_view key, JsonObjectText* out) {
  if (const JsonValue* member = Member(key)) Keep(DecodeJSON(*member, out));
}
void JsonObjectReader::Read(std::string_view key, std::map<std::string, JsonValue>* out) {
  if (const JsonValue* member = Member(key)) Keep(DecodeJSON(*member, out));
}

}  // namespace util
