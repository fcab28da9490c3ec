#include "util/json_shape.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace util {
namespace {

struct Item {
  std::string id;
  int level = 0;
};

Error DecodeJSON(const JsonValue& value, Item* out) {
  if (value.is_null()) return Error();
  if (!value.is_object()) return JsonTypeError(value, "Item");
  JsonObjectReader reader(value);
  reader.Read("id", &out->id);
  reader.Read("level", &out->level);
  return reader.error();
}

struct Record {
  bool enabled = false;
  std::string name = "unset";
  int count = -1;
  JsonValue extra = JsonValue("unset");
  std::vector<std::string> scripts = {"keep"};
  std::map<std::string, JsonValue> properties;
  std::map<std::string, std::vector<std::string>> permissions;
  std::vector<Item> items;
};

Error DecodeJSON(const JsonValue& value, Record* out) {
  JsonObjectReader reader(value);
  reader.Read("enabled", &out->enabled);
  reader.Read("name", &out->name);
  reader.Read("count", &out->count);
  reader.Read("extra", &out->extra);
  reader.Read("scripts", &out->scripts);
  reader.Read("properties", &out->properties);
  reader.Read("permissions", &out->permissions);
  reader.Read("items", &out->items);
  return reader.error();
}

const JsonShape& RecordShape() {
  static const JsonShape shape = JsonShape::Record({
      {"enabled", JsonShape::Bool()},
      {"name", JsonShape::String()},
      {"count", JsonShape::Number()},
      {"extra", JsonShape::Raw()},
      {"scripts", JsonShape::List(JsonShape::String())},
      {"properties", JsonShape::Map(JsonShape::Raw())},
      {"permissions", JsonShape::Map(JsonShape::List(JsonShape::String()))},
      {"items", JsonShape::List(JsonShape::Record(
                    {{"id", JsonShape::String()}, {"level", JsonShape::Number()}}))},
  });
  return shape;
}

// The record as text, so that raw members compare by what they write.
std::string Describe(const Record& record) {
  JsonValue::Object properties;
  for (const auto& [key, value] : record.properties) properties.emplace_back(key, value);
  JsonValue::Array items;
  for (const Item& item : record.items) {
    items.push_back(JsonValue(JsonValue::Object{{"id", item.id}, {"level", item.level}}));
  }
  const JsonValue value(JsonValue::Object{
      {"enabled", record.enabled},
      {"name", record.name},
      {"count", record.count},
      {"extra", record.extra},
      {"scripts", JsonValue(record.scripts)},
      {"properties", JsonValue(std::move(properties))},
      {"permissions", JsonValue(record.permissions)},
      {"items", JsonValue(std::move(items))},
  });
  Result<std::string> text = EncodeJSON(value);
  return text.ok() ? *text : text.error().Message();
}

// Whatever the document, the shape changes nothing that the decoder reports: the same
// record when it decodes, the same failure when it does not.
TEST(JsonShapeTest, DecodesAsTheWholeTreeDoes) {
  const char* documents[] = {
      R"({"enabled":true,"name":"n","count":3,"extra":{"n":1e2,"s":[true,null]},)"
      R"("scripts":["a.js",null],"properties":{"b":2,"a":"x","b":[3,{"c":"<"}]},)"
      R"("permissions":{"tabs":["read"],"x":null},"items":[{"id":"a","level":1},null,{"ID":"c"}],)"
      R"("unknown":[1,{"name":"inner"}],"other":{"count":9}})",
      // Case rules: an exact match wins wherever it stands, else the last folded one.
      R"({"Name":"folded","name":"exact","NAME":"later","COUNT":1,"Count":2,"count":null})",
      R"({"NAME":"first","Name":"last","scripts":["x"],"Scripts":null})",
      R"({"name":"a","name":"b","name":{"deep":[1,2,3]}})",
      R"({"name":{"deep":[1,2,3]},"name":"b"})",
      // Kinds that do not match, at every level.
      R"({"name":["a","b"]})",
      R"({"name":{"a":1}})",
      R"({"count":1.5})",
      R"({"count":"7"})",
      R"({"enabled":[true]})",
      R"({"scripts":"a.js"})",
      R"({"scripts":{"a":"b"}})",
      R"({"scripts":["a",1,"b",[2],"c"]})",
      R"({"scripts":["a",[1,2],"b"]})",
      R"({"permissions":{"tabs":["read"],"net":"all","x":["y"]}})",
      R"({"permissions":[["read"]]})",
      R"({"items":[{"id":"a"},"b",{"id":"c"}]})",
      R"({"items":[{"id":"a","level":"high"},{"id":"b","level":2}]})",
      R"({"items":{"id":"a"}})",
      R"({"properties":[1,2,3]})",
      R"({"properties":"none","extra":null})",
      R"({"extra":"text","properties":{"n":null,"big":12345678901234567890123}})",
      R"([1,2,3])",
      R"("text")",
      R"(null)",
      R"({})",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    const Result<JsonValue> whole = ParseJSON(text);
    const Result<JsonValue> shaped = ParseJSON(text, RecordShape());
    ASSERT_TRUE(whole.ok());
    ASSERT_TRUE(shaped.ok()) << shaped.error().Message();
    Record from_whole;
    Record from_shaped;
    const Error whole_err = DecodeJSON(*whole, &from_whole);
    const Error shaped_err = DecodeJSON(*shaped, &from_shaped);
    EXPECT_EQ(shaped_err.Message(), whole_err.Message());
    // A failed decode leaves the record half read; only the failure counts then.
    if (!whole_err) {
      EXPECT_EQ(Describe(from_shaped), Describe(from_whole));
    }
  }
}

TEST(JsonShapeTest, KeepsOnlyWhatTheShapeReads) {
  const Result<JsonValue> shaped = ParseJSON(
      R"({"junk":[1,1,1],"Name":"a","name":"b","NAME":"c","extra":{ "n" : 1e2, "s":"\u0041\/<" },)"
      R"("scripts":["a",7,"b","c"],"properties":{"p":[1, 2]},"permissions":{"a":[],"b":1,"c":[]}})",
      RecordShape());
  ASSERT_TRUE(shaped.ok()) << shaped.error().Message();
  // Unknown members and the names Find would not choose are gone; raw members and lists
  // of scalars keep their text, compacted; a table (or a list of containers) ends after
  // its first member of the wrong kind.
  EXPECT_EQ(*EncodeJSON(*shaped),
            R"({"name":"b","extra":{"n":1e2,"s":"\u0041\/\u003c"},"scripts":["a",7,"b","c"],)"
            R"("properties":{"p":[1,2]},"permissions":{"a":[],"b":1}})");
  EXPECT_TRUE(shaped->Find("extra")->is_raw());
  EXPECT_TRUE(shaped->Find("scripts")->is_raw());

  // Values of the wrong kind that are arrays or objects stand as empty ones.
  const Result<JsonValue> mismatch = ParseJSON(
      R"({"name":[1,2,3],"scripts":{"a":"b"},"items":[[1],{"id":"x","junk":[2]}]})", RecordShape());
  ASSERT_TRUE(mismatch.ok());
  EXPECT_EQ(*EncodeJSON(*mismatch), R"({"name":[],"scripts":{},"items":[[]]})");

  // An object kept raw keeps its text; an array in its place is an empty one.
  const JsonShape raw_object = JsonShape::Record({{"o", JsonShape::RawObject()}});
  const Result<JsonValue> object = ParseJSON(R"({"o":{ "a" : [1] }})", raw_object);
  ASSERT_TRUE(object.ok());
  EXPECT_TRUE(object->Find("o")->is_raw());
  EXPECT_EQ(object->Find("o")->text(), R"({"a":[1]})");
  EXPECT_EQ(*EncodeJSON(*ParseJSON(R"({"o":[1,[2]]})", raw_object)), R"({"o":[]})");
  EXPECT_EQ(*EncodeJSON(*ParseJSON(R"({"o":"x"})", raw_object)), R"({"o":"x"})");
}

// A record may know names that differ only in case: each then takes the member Find
// gives it, from keys that fold to both.
TEST(JsonShapeTest, NamesThatDifferInCaseEachKeepWhatFindChooses) {
  const JsonShape shape =
      JsonShape::Record({{"id", JsonShape::String()}, {"ID", JsonShape::String()}});
  const char* documents[] = {
      R"({"id":"a","ID":"b"})",
      R"({"Id":"a"})",
      R"({"iD":"a","Id":"b","id":"c","ID":"d","Id":"e"})",
      R"({"ID":"a","Id":"b","iD":"c"})",
      R"({"id":"a","id":"b","x":"c"})",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    const Result<JsonValue> whole = ParseJSON(text);
    const Result<JsonValue> shaped = ParseJSON(text, shape);
    ASSERT_TRUE(whole.ok());
    ASSERT_TRUE(shaped.ok());
    for (const char* name : {"id", "ID"}) {
      ASSERT_NE(shaped->Find(name), nullptr) << name;
      EXPECT_EQ(*shaped->Find(name), *whole->Find(name)) << name;
    }
  }
}

TEST(JsonShapeTest, SkippedValuesAreStillChecked) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"junk":[1,2,}"name":"a"})", "invalid character '}' looking for beginning of value"},
      {R"({"junk":{"a":tru},"name":"a"})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"extra":{"a":[1,2}})", "invalid character '}' after array element"},
      {R"({"name":"a"} trailing)", "invalid character 't' after top-level value"},
      {R"({"junk":[1,2)", "unexpected EOF"},
      {"", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<JsonValue> whole = ParseJSON(c.text);
    const Result<JsonValue> shaped = ParseJSON(c.text, RecordShape());
    ASSERT_FALSE(whole.ok());
    ASSERT_FALSE(shaped.ok());
    EXPECT_EQ(shaped.error().Message(), whole.error().Message());
    EXPECT_EQ(shaped.error().Message(), c.error);
  }
  // Only the first value is read where that is asked for, whatever follows it.
  const Result<JsonValue> first = ParseFirstJSON(R"({"name":"a","junk":[1]} {"x")", RecordShape());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*EncodeJSON(*first), R"({"name":"a"})");
}

TEST(JsonShapeTest, ListsKeptAsTextDecodeItemByItem) {
  std::vector<std::string> texts = {"old"};
  EXPECT_FALSE(DecodeJSON(JsonValue::Raw(R"(["a",null,"b"])"), &texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "", "b"}));

  struct Case {
    const char* raw;
    const char* error;
  };
  const Case cases[] = {
      {R"([1,"x",2,[3]])", "json: cannot unmarshal string into value of type int"},
      {R"({"a":1})", "json: cannot unmarshal object into value of type array"},
      {"7", "json: cannot unmarshal number into value of type array"},
      {"[1,", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::vector<int> numbers;
    EXPECT_EQ(DecodeJSON(JsonValue::Raw(c.raw), &numbers).Message(), c.error);
    // A tree of the same document fails alike.
    const Result<JsonValue> tree = ParseJSON(c.raw);
    if (tree.ok()) {
      EXPECT_EQ(DecodeJSON(*tree, &numbers).Message(), c.error);
    }
  }

  // Items are counted without being built, so that a target is sized once.
  EXPECT_EQ(CountJsonItems(JsonValue::Raw(R"([1,[2,3],{"a":[4]},null])")), 4u);
  EXPECT_EQ(CountJsonItems(JsonValue::Raw(R"({"a":[1,2]})")), 0u);
  EXPECT_EQ(CountJsonItems(JsonValue::Raw("[1,")), 0u);

  std::vector<std::string> seen;
  EXPECT_FALSE(
      ForEachJsonItem(JsonValue::Raw(R"(["a",{"b":[1]},"c"])"), [&seen](const JsonValue& item) {
        seen.push_back(*EncodeJSON(item));
        return seen.size() < 2;
      }));
  EXPECT_EQ(seen, (std::vector<std::string>{R"("a")", R"({"b":[1]})"}));
}

TEST(JsonShapeTest, ListsKeptAsTextGiveItemsOfTheirShape) {
  const JsonShape item = JsonShape::Record({{"id", JsonShape::String()}});
  const auto items_of = [&item](const JsonValue& list, size_t stop_after) {
    std::vector<std::string> seen;
    const Error err = ForEachJsonItem(list, item, [&](const JsonValue& value) {
      seen.push_back(*EncodeJSON(value));
      return seen.size() < stop_after;
    });
    return std::make_pair(err.Message(), seen);
  };

  // Each item keeps only what its shape names, whatever else it carries.
  const JsonValue raw =
      JsonValue::Raw(R"([{"id":"a","junk":[1,2,{"x":3}]},{"ID":"b"},null,{"other":1}])");
  EXPECT_EQ(items_of(raw, 100),
            std::make_pair(std::string(), std::vector<std::string>{R"({"id":"a"})", R"({"ID":"b"})",
                                                                   "null", "{}"}));
  // Once the reader has had enough, nothing more is built.
  EXPECT_EQ(items_of(raw, 1).second, std::vector<std::string>{R"({"id":"a"})"});
  // A list that is not text yet is read as it stands.
  EXPECT_EQ(items_of(*ParseJSON(R"([{"id":"t","junk":1}])"), 100).second,
            std::vector<std::string>{R"({"id":"t","junk":1})"});

  // What is not a list, and a broken text, fail as they do without a shape.
  const struct {
    const char* raw;
    const char* error;
  } failures[] = {
      {R"({"id":"a"})", "json: cannot unmarshal object into value of type array"},
      {"7", "json: cannot unmarshal number into value of type array"},
      {R"([{"id":"a"},)", "unexpected EOF"},
  };
  for (const auto& failure : failures) {
    EXPECT_EQ(items_of(JsonValue::Raw(failure.raw), 100).first, failure.error) << failure.raw;
  }
}

}  // namespace
}  // namespace util
