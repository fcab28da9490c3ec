/*
 * Checks how parsed JSON is copied into C++ fields. ReadRecord parses a text and passes each
 * member through one JsonObjectReader, which picks the member by the key case rules, leaves the
 * target alone on null in most fields, and holds the first error until it is asked for. DecodeJSON
 * does the conversion for single values, and an overload for a user's own type extends it to lists
 * and maps of that type.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "util/json.h"

namespace util {
namespace {

// Defaults such as "unset", -1 and {"keep"} let a test tell a field that was left alone from one
// that was written.
struct Record {
  bool enabled = false;
  std::string name = "unset";
  int count = -1;
  int64_t size = -1;
  uint64_t total = 0;
  double ratio = -1;
  JsonValue extra = JsonValue("unset");
  std::vector<std::string> scripts = {"keep"};
  std::map<std::string, JsonValue> properties;
  std::map<std::string, std::vector<std::string>> permissions;
};

// A syntax error returns before any field is touched. A type error shows up only at the end, so
// the record may then be partly filled.
Error ReadRecord(std::string_view text, Record* record) {
  const Result<JsonValue> parsed = ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  JsonObjectReader reader(*parsed);
  reader.Read("enabled", &record->enabled);
  reader.Read("name", &record->name);
  reader.Read("count", &record->count);
  reader.Read("size", &record->size);
  reader.Read("total", &record->total);
  reader.Read("ratio", &record->ratio);
  reader.Read("extra", &record->extra);
  reader.Read("scripts", &record->scripts);
  reader.Read("properties", &record->properties);
  reader.Read("permissions", &record->permissions);
  return reader.error();
}

TEST(JsonObjectReaderTest, ReadsFieldsWithKeyCaseRules) {
  Record record;
  const Error err = ReadRecord(
      R"({"ENABLED":true,"Name":"folded","name":"exact","Count":7,"size":-9007199254740993,)"
      R"("total":18446744073709551615,"ratio":0.25,"extra":{"n":1e2},"scripts":["a.js",null],)"
      R"("properties":{"b":2,"a":"x","b":3},"permissions":{"tabs":["read"]},"unknown":[1]})",
      &record);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(record.enabled);
  EXPECT_EQ(record.name, "exact");
  EXPECT_EQ(record.count, 7);
  // This is -(2^53 + 1), which a double cannot hold; going through one would change the last
  // digit.
  EXPECT_EQ(record.size, -9007199254740993);  // no detour through a double
  EXPECT_EQ(record.total, 18446744073709551615ULL);
  EXPECT_DOUBLE_EQ(record.ratio, 0.25);
  EXPECT_EQ(*EncodeJSON(record.extra), R"({"n":1e2})");
  // The decoded list replaces the default "keep", and a null item becomes an empty string.
  EXPECT_EQ(record.scripts, (std::vector<std::string>{"a.js", ""}));
  ASSERT_EQ(record.properties.size(), 2u);
  // "b" occurs twice in the source, and the later value wins in the map.
  EXPECT_EQ(record.properties["b"].text(), "3");
  EXPECT_EQ(record.permissions["tabs"], std::vector<std::string>{"read"});
}

TEST(JsonObjectReaderTest, NullLeavesFieldsAlone) {
  Record record;
  const Error err = ReadRecord(
      R"({"enabled":null,"name":null,"count":null,"ratio":null,"scripts":null,"properties":null})",
      &record);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(record.name, "unset");
  EXPECT_EQ(record.count, -1);
  EXPECT_EQ(record.scripts, std::vector<std::string>{"keep"});

  // A null document reads as nothing; a present null raw member is kept as null.
  Record from_null;
  EXPECT_FALSE(ReadRecord("null", &from_null));
  EXPECT_EQ(from_null.name, "unset");
  EXPECT_FALSE(ReadRecord(R"({"extra":null})", &from_null));
  EXPECT_TRUE(from_null.extra.is_null());

  const JsonValue document = *ParseJSON(R"({"Result":null})");
  const JsonObjectReader reader(document);
  // Has follows the same case rules, and a member whose value is null still counts as present.
  EXPECT_TRUE(reader.Has("result"));
  EXPECT_FALSE(reader.Has("error"));
}

TEST(JsonObjectReaderTest, TypeMismatchesAreErrors) {
  // A wrong kind of value is reported by kind alone, while a number that does not fit its numeric
  // target is quoted. Integers are judged by spelling, so 1.0 and 1e2 fail although they are
  // whole. 2147483648 is 2^31, one past the largest int, and 9223372036854775808 is 2^63, one past
  // the largest int64. For a bad list item the message names the item's type, not the list's.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"enabled":"true"})", "json: cannot unmarshal string into value of type bool"},
      {R"({"enabled":1})", "json: cannot unmarshal number into value of type bool"},
      {R"({"name":5})", "json: cannot unmarshal number into value of type string"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into value of type int"},
      {R"({"count":1e2})", "json: cannot unmarshal number 1e2 into value of type int"},
      {R"({"count":1.0})", "json: cannot unmarshal number 1.0 into value of type int"},
      {R"({"count":2147483648})",
       "json: cannot unmarshal number 2147483648 into value of type int"},
      {R"({"count":"1"})", "json: cannot unmarshal string into value of type int"},
      {R"({"size":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into value of type int64"},
      {R"({"total":-1})", "json: cannot unmarshal number -1 into value of type uint64"},
      {R"({"ratio":1e400})", "json: cannot unmarshal number 1e400 into value of type float64"},
      {R"({"ratio":[1]})", "json: cannot unmarshal array into value of type float64"},
      {R"({"scripts":"a.js"})", "json: cannot unmarshal string into value of type array"},
      {R"({"scripts":[1]})", "json: cannot unmarshal number into value of type string"},
      {R"({"properties":[]})", "json: cannot unmarshal array into value of type object"},
      {R"({"permissions":{"tabs":"read"}})",
       "json: cannot unmarshal string into value of type array"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
      {R"("text")", "json: cannot unmarshal string into value of type object"},
  };
  for (const auto& [input, message] : cases) {
    Record record;
    const Error err = ReadRecord(input, &record);
    ASSERT_TRUE(err) << input;
    EXPECT_EQ(err.Message(), message) << input;
  }
}

TEST(JsonObjectReaderTest, KeepsFirstErrorAndReadsOn) {
  Record record;
  // Two members are wrong here. Only the error for "enabled" is reported, yet "name" and "ratio"
  // are still read after it, and "count" keeps its default.
  const Error err = ReadRecord(R"({"enabled":"x","name":"later","count":"y","ratio":2})", &record);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal string into value of type bool");
  EXPECT_EQ(record.name, "later");
  EXPECT_DOUBLE_EQ(record.ratio, 2);
  EXPECT_EQ(record.count, -1);
}

TEST(JsonObjectReaderTest, ZeroFormsOfIntegersAndRawMembers) {
  struct Case {
    JsonValue value;
    int64_t expected;
  };
  // Unlike the literal 1.0 in a text, a double set from code passes as an integer when it is
  // whole. Raw text is parsed on decoding, so the blanks around 42 do no harm.
  const std::vector<Case> cases = {
      {JsonValue::NumberLiteral("-0"), 0},
      {JsonValue(3.0), 3},  // a double built in code that is a whole number
      {JsonValue::Raw(" 42 "), 42},
  };
  for (const Case& c : cases) {
    int64_t out = -1;
    EXPECT_FALSE(DecodeJSON(c.value, &out));
    EXPECT_EQ(out, c.expected);
  }
  int64_t out = -1;
  // Broken raw text comes back as a syntax error from the decode.
  EXPECT_EQ(DecodeJSON(JsonValue::Raw("{"), &out).Message(), "unexpected EOF");
}

struct Nested {
  std::string id;
  int level = 0;
};

// Has to stay in the namespace of Nested, so that the reader's templates find it through its
// argument type when they decode lists and maps. Null succeeds without touching the target.
Error DecodeJSON(const JsonValue& value, Nested* out) {
  if (value.is_null()) return Error();
  if (!value.is_object()) return JsonTypeError(value, "Nested");
  JsonObjectReader reader(value);
  reader.Read("id", &out->id);
  reader.Read("level", &out->level);
  return reader.error();
}

TEST(JsonObjectReaderTest, ListsAndTablesOfRecords) {
  const Result<JsonValue> parsed =
      ParseJSON(R"({"items":[{"id":"a","level":1},null,{"ID":"c"}],"by_id":{"x":{"level":2}},)"
                R"("bad":[{"id":"a"},"b"]})");
  ASSERT_TRUE(parsed.ok());
  std::vector<Nested> items;
  std::map<std::string, Nested> by_id;
  std::vector<Nested> bad;
  JsonObjectReader reader(*parsed);
  reader.Read("items", &items);
  reader.Read("by_id", &by_id);
  EXPECT_FALSE(reader.error());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "a");
  // The null item keeps its place in the list as a default Nested.
  EXPECT_EQ(items[1].id, "");
  EXPECT_EQ(items[2].id, "c");
  EXPECT_EQ(by_id["x"].level, 2);
  // ReadWith takes the decoding function from the caller. The reader has no error so far, so the
  // one from the string "b" is the first and is kept.
  reader.ReadWith("bad", &bad,
                  [](const JsonValue& v, std::vector<Nested>* out) { return DecodeJSON(v, out); });
  EXPECT_EQ(reader.error().Message(), "json: cannot unmarshal string into value of type Nested");
}

}  // namespace
}  // namespace util
