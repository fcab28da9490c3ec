#include <gtest/gtest.h>

#include <string>

#include "util/json.h"

namespace util {
namespace {

TEST(JsonValueTest, AccessorsOfOtherKindsGiveEmptyValues) {
  const JsonValue number(5);
  EXPECT_EQ(number.AsString(), "");
  EXPECT_FALSE(number.AsBool());
  EXPECT_TRUE(number.AsArray().empty());
  EXPECT_TRUE(number.AsObject().empty());
  EXPECT_EQ(JsonValue("s").text(), "");
  EXPECT_EQ(JsonValue("s").AsDouble(), 0);
  EXPECT_EQ(JsonValue(2.5).text(), "2.5");

  JsonValue value;
  value.AsArray().push_back(1);
  EXPECT_EQ(*EncodeJSON(value), "[1]");
  value.Set("k", "v");  // turns it into an object
  EXPECT_EQ(*EncodeJSON(value), R"({"k":"v"})");
}

TEST(JsonValueTest, Equality) {
  EXPECT_EQ(JsonValue::NumberLiteral("1e2"), JsonValue(100));
  EXPECT_EQ(JsonValue::NumberLiteral("-0"), JsonValue(0));
  EXPECT_NE(JsonValue(1), JsonValue("1"));
  EXPECT_EQ(JsonValue::Raw(" [1, 2] "), JsonValue::Raw("[1,2]"));
  EXPECT_NE(JsonValue::Raw("[1,2]"), JsonValue::Raw("[2,1]"));
  // Against any other value, a raw one stands for the document it holds.
  EXPECT_EQ(JsonValue::Raw(R"({"a":["\u0041",1e2]})"), *ParseJSON(R"({"a":["A",100]})"));
  EXPECT_EQ(*ParseJSON("[1]"), JsonValue::Raw("[1]"));
  EXPECT_NE(JsonValue::Raw(R"({"a":1})"), *ParseJSON(R"({"a":2})"));
  EXPECT_EQ(JsonValue::Raw(""), JsonValue());
  EXPECT_NE(JsonValue::Raw("[1"), JsonValue::EmptyArray());
  EXPECT_NE(JsonValue(std::numeric_limits<double>::infinity()),
            JsonValue(-std::numeric_limits<double>::infinity()));
  EXPECT_EQ(*ParseJSON(R"({"a":[1,{"b":null}]})"),
            *ParseJSON(R"({ "a" : [ 1.0 , { "b" : null } ] })"));
  EXPECT_NE(*ParseJSON(R"({"a":1,"b":2})"), *ParseJSON(R"({"b":2,"a":1})"));
}

TEST(JsonValueTest, CopiesAreIndependentAndDeepTreesTearDown) {
  JsonValue original = *ParseJSON(R"({"list":[1,2],"o":{"k":"v"}})");
  JsonValue copy = original;
  copy.AsObject()[0].second.AsArray().push_back(3);
  EXPECT_EQ(*EncodeJSON(original), R"({"list":[1,2],"o":{"k":"v"}})");
  EXPECT_EQ(*EncodeJSON(copy), R"({"list":[1,2,3],"o":{"k":"v"}})");

  // Built far deeper than any parse allows: destruction must not recurse per level.
  JsonValue deep;
  for (int i = 0; i < 200000; ++i) {
    JsonValue::Object wrapper;
    wrapper.emplace_back("k", std::move(deep));
    deep = JsonValue(std::move(wrapper));
  }
  deep = JsonValue();
  EXPECT_TRUE(deep.is_null());
}

// A long text from outside is copied along (into the properties of events): copies share
// it instead of costing its size again, and read and compare as the text they hold.
TEST(JsonValueTest, CopiesShareLongTexts) {
  const std::string long_text(1 << 20, 'x');
  const JsonValue cases[] = {JsonValue(long_text), JsonValue::Raw('"' + long_text + '"'),
                             JsonValue::CompactRaw('"' + long_text + '"')};
  for (const JsonValue& value : cases) {
    const JsonValue copy = value;  // NOLINT(performance-unnecessary-copy-initialization)
    const std::string& text = value.is_string() ? value.AsString() : value.text();
    const std::string& copied = copy.is_string() ? copy.AsString() : copy.text();
    EXPECT_EQ(copied.data(), text.data());
    EXPECT_EQ(copy, value);
    EXPECT_EQ(*EncodeJSON(copy), '"' + long_text + '"');
  }
  // Short texts stay each with its value.
  const JsonValue short_text("short");
  const JsonValue short_copy = short_text;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_NE(short_copy.AsString().data(), short_text.AsString().data());
  EXPECT_EQ(short_copy.AsString(), "short");
}

}  // namespace
}  // namespace util
