// The system's JSON: a small document model whose objects keep their member order
// (records are built in declared order; maps are added in sorted order), numbers that
// keep their literal text, and raw values that pass through as text. The writer
// produces the system's byte forms; the reader matches keys without regard to ASCII case.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"

namespace util {

class StringList;
class JsonObjectText;

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kRaw };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() = default;                // null
  JsonValue(std::nullptr_t) {}          // NOLINT
  JsonValue(bool value);                // NOLINT
  JsonValue(int value);                 // NOLINT
  JsonValue(unsigned value);            // NOLINT
  JsonValue(int64_t value);             // NOLINT
  JsonValue(uint64_t value);            // NOLINT
  JsonValue(long long value);           // NOLINT
  JsonValue(unsigned long long value);  // NOLINT
  // Finite values keep their shortest round-trip text; NaN and infinities fail to encode.
  JsonValue(double value);            // NOLINT
  JsonValue(const char* value);       // NOLINT
  JsonValue(std::string value);       // NOLINT
  JsonValue(std::string_view value);  // NOLINT
  JsonValue(Array value);             // NOLINT
  JsonValue(Object value);            // NOLINT
  template <typename T>
  JsonValue(const std::vector<T>& items)
      : JsonValue(Array(items.begin(), items.end())) {}  // NOLINT
  template <typename T>
  JsonValue(const std::map<std::string, T>& entries) {  // NOLINT (sorted keys, as maps are written)
    Object object;
    object.reserve(entries.size());
    for (const auto& [key, value] : entries) object.emplace_back(key, JsonValue(value));
    *this = JsonValue(std::move(object));
  }

  // Documents nest up to the parser's depth limit; tearing one down must not recurse
  // that deep, so the destructor flattens the tree first.
  ~JsonValue();
  JsonValue(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;

  // Already-encoded JSON, kept as its text; validated and compacted when written. An
  // empty text and the script engine's "undefined" are written as null.
  static JsonValue Raw(std::string text);
  // Raw text known to be valid compact JSON (what the script engine's JSON.stringify
  // writes): written as it stands unless it holds a character the system escapes.
  static JsonValue CompactRaw(std::string text);
  // A number given by its literal text (as read from input); written unchanged, and
  // rejected by the writer when it is not a JSON number.
  static JsonValue NumberLiteral(std::string text);
  static JsonValue EmptyObject() { return JsonValue(Object{}); }
  static JsonValue EmptyArray() { return JsonValue(Array{}); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_raw() const { return kind_ == Kind::kRaw; }
  bool is_compact_raw() const { return kind_ == Kind::kRaw && compact_raw_; }

  // The accessors below give an empty/zero value for a value of another kind.
  bool AsBool() const;
  // The number as a double (64-bit floating point, as untyped numbers are read); a
  // literal beyond the double range gives an infinity.
  double AsDouble() const;
  // The literal text of a number or of a raw value.
  const std::string& text() const;
  const std::string& AsString() const;
  const Array& AsArray() const;
  // A value of another kind becomes an empty array (object) first.
  Array& AsArray();
  const Object& AsObject() const;
  Object& AsObject();

  // Objects (a value of another kind becomes an empty object first): replaces the
  // first member with exactly this key, or appends one.
  JsonValue& Set(std::string key, JsonValue value);
  // Objects: the member matching `key` without regard to ASCII case (an exact match
  // wins, the last duplicate wins); null when there is none or this is not an object.
  const JsonValue* Find(std::string_view key) const;

  // Structural equality: numbers compare by value, raw values by their compacted text (and
  // against any other value as the document they hold), object members in order.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  bool compact_raw_ = false;
  double number_ = 0;
  // The string contents, number literal or raw text. A long one is shared by copies:
  // values from outside are copied along (into an event's properties, say), and a copy
  // of a long text would cost its whole size each time.
  const std::string& Text() const { return long_text_ ? *long_text_ : text_; }
  void SetText(std::string text);
  std::string text_;
  std::shared_ptr<const std::string> long_text_;
  Array array_;
  Object object_;
};

// Compact text with the system's escapes; fails on NaN, infinities and invalid raw values.
Result<std::string> EncodeJSON(const JsonValue& value);
// The same text appended to `out`, which is left as it was on failure.
Error AppendJSON(const JsonValue& value, std::string* out);
// True for a number the writer accepts (a valid literal) whose value is finite: its text
// reads back as exactly AsDouble(), so it may cross to a script without the text.
bool IsFiniteJsonNumber(const JsonValue& value);
// Indented by four spaces, no final newline (settings files).
Result<std::string> EncodeJSONIndent(const JsonValue& value);

// Parses exactly one JSON value; trailing data other than white space is an error.
// An empty input fails with "EOF", a cut-off one with "unexpected EOF".
Result<JsonValue> ParseJSON(std::string_view text);
// Parses the first JSON value and ignores what follows it.
Result<JsonValue> ParseFirstJSON(std::string_view text);
// Validates one JSON text and returns it compacted with the system's escapes, number
// literals untouched.
Result<std::string> CompactJSON(std::string_view text);

// Text in double quotes with quotes, backslashes and control characters escaped (%q).
std::string Quote(std::string_view text);

// Decoders of single values with the reader's rules, for use in `ReadWith` and lists.
// `null` leaves the target unchanged; a mismatch fails with a text such as
// "json: cannot unmarshal number 1.5 into value of type int".
Error DecodeJSON(const JsonValue& value, bool* out);
Error DecodeJSON(const JsonValue& value, std::string* out);
Error DecodeJSON(const JsonValue& value, int* out);
Error DecodeJSON(const JsonValue& value, int64_t* out);
Error DecodeJSON(const JsonValue& value, uint64_t* out);
Error DecodeJSON(const JsonValue& value, double* out);
// Any value, kept as it came; null included.
Error DecodeJSON(const JsonValue& value, JsonValue* out);

// The error for `value` where a `type_name` was expected; for decoders of records.
Error JsonTypeError(const JsonValue& value, std::string_view type_name);

// Calls `each` with the items of an array in order until it answers false. A raw value
// holding an array gives its items one at a time, each built on its own; null gives
// none; anything else fails as a type mismatch ("array").
Error ForEachJsonItem(const JsonValue& value, const std::function<bool(const JsonValue&)>& each);
// How many items ForEachJsonItem would give (0 when it would fail), counted without
// building any, so that the target can be sized once.
size_t CountJsonItems(const JsonValue& value);

// Lists replace the target; a null item leaves a default item. Item types are decoded
// by a DecodeJSON overload found for them (a record's own, next to the record).
template <typename T>
Error DecodeJSON(const JsonValue& value, std::vector<T>* out) {
  if (value.is_null()) return Error();
  std::vector<T> items;
  items.reserve(CountJsonItems(value));
  Error first;
  const Error err = ForEachJsonItem(value, [&items, &first](const JsonValue& item) {
    T decoded{};
    Error item_err = DecodeJSON(item, &decoded);
    if (item_err && !first) first = std::move(item_err);
    items.push_back(std::move(decoded));
    return true;
  });
  if (err) return err;
  *out = std::move(items);
  return first;
}

// Tables add to the target (the last duplicate key wins); a null entry gives a default
// entry.
template <typename T>
Error DecodeJSON(const JsonValue& value, std::map<std::string, T>* out) {
  if (value.is_null()) return Error();
  if (!value.is_object()) return JsonTypeError(value, "object");
  Error first;
  for (const auto& [key, member] : value.AsObject()) {
    T item{};
    Error err = DecodeJSON(member, &item);
    if (err && !first) first = err;
    (*out)[key] = std::move(item);
  }
  return first;
}

// Reading records field by field. `null` leaves a field as it was; a type mismatch is
// an error (the first one is kept and reading goes on); unknown keys are ignored.
class JsonObjectReader {
 public:
  // `value` must be an object or null (null reads nothing); anything else is an error.
  explicit JsonObjectReader(const JsonValue& value);

  void Read(std::string_view key, bool* out);
  void Read(std::string_view key, std::string* out);
  void Read(std::string_view key, int* out);
  void Read(std::string_view key, int64_t* out);
  void Read(std::string_view key, uint64_t* out);
  void Read(std::string_view key, double* out);
  // Any value, kept as it came (numbers keep their literal text); null included, so a
  // present null can be told from an absent key.
  void Read(std::string_view key, JsonValue* out);
  void Read(std::string_view key, std::vector<std::string>* out);
  // The packed forms of long values from outside (util/string_list.h,
  // util/json_object_text.h); an absent list stays absent.
  void Read(std::string_view key, StringList* out);
  void Read(std::string_view key, std::optional<StringList>* out);
  void Read(std::string_view key, JsonObjectText* out);
  void Read(std::string_view key, std::map<std::string, JsonValue>* out);
  // Lists and tables of anything with a DecodeJSON overload.
  template <typename T>
  void Read(std::string_view key, std::vector<T>* out) {
    if (const JsonValue* member = Member(key)) Keep(DecodeJSON(*member, out));
  }
  template <typename T>
  void Read(std::string_view key, std::map<std::string, T>* out) {
    if (const JsonValue* member = Member(key)) Keep(DecodeJSON(*member, out));
  }
  // Anything else through a decoder of the caller's: Error(const JsonValue&, T*).
  template <typename T, typename Decoder>
  void ReadWith(std::string_view key, T* out, Decoder decode) {
    if (const JsonValue* member = Member(key)) Keep(decode(*member, out));
  }

  // True when the key is present, whatever its value (null included).
  bool Has(std::string_view key) const { return Member(key) != nullptr; }

  Error error() const { return error_; }

 private:
  const JsonValue* Member(std::string_view key) const;
  void Keep(Error err);

  const JsonValue* object_ = nullptr;
  Error error_;
};

}  // namespace util
