/*
 * Checks the conversion of single values in both directions. ConvertAnyToV8 encodes a native value
 * as JSON and has the engine build a script value from it; ConvertV8ToJSON has the engine write a
 * script value as JSON and gives null where there is no JSON form. Tables of cases cover the
 * values, and separate tests pin which of the steps a failure is attributed to.
 */
#include "jsengine/convert/value_conversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "script_fixture.h"

namespace utilv8_test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using util::JsonValue;
using utilv8::ConvertAnyToV8;
using utilv8::ConvertV8ToJSON;

using ValueConversionTest = ScriptTest;

TEST_F(ValueConversionTest, NativeValuesBecomeTheScriptValuesTheirJsonDescribes) {
  const struct {
    JsonValue native;
    std::string script_json;
  } cases[] = {
      {JsonValue(), "null"},
      {JsonValue(JsonValue::Object{{"b", 1}, {"a", JsonValue::Array{true, "x"}}}),
       R"({"b":1,"a":[true,"x"]})"},
      // The writer's escapes are JSON escapes: the script sees the characters.
      {JsonValue("<a & b>"), R"("<a & b>")"},
      {JsonValue(1.5), "1.5"},
      {JsonValue::Raw(R"( { "n" : 1e2 , "s":"\u00e9" } )"), R"({"n":100,"s":"é"})"},
      {JsonValue::Raw(""), "null"},
      // Raw scalars, most answers' results, read as the engine's parser reads them.
      {JsonValue::Raw(" 7 "), "7"},
      {JsonValue::Raw("-2.5e3"), "-2500"},
      {JsonValue::Raw("1e400"), "null"},  // Infinity, which JSON writes as null
      {JsonValue::Raw("false"), "false"},
      {JsonValue::Raw("null"), "null"},
      {JsonValue::Raw(R"("é")"), R"("é")"},
      {JsonValue::Raw(R"("a\"b\u00e9")"), R"("a\"bé")"},
      {JsonValue::Raw(R"("\ud800")"), R"("\ud800")"},
  };
  for (const auto& c : cases) {
    auto value = ConvertAnyToV8(ctx_, c.native);
    ASSERT_TRUE(value.ok()) << value.error().Message();
    EXPECT_EQ(Json(*value), c.script_json);
    (*value)->Dispose();
  }
}

TEST_F(ValueConversionTest, ConvertAnyToV8Failures) {
  auto nan = ConvertAnyToV8(ctx_, JsonValue(std::nan("")));
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().Message(),
            "failed to marshal native object to json: json: unsupported value: NaN");

  // Broken raw text is caught while the native value is encoded, as the prefix shows, and not by
  // the engine's parser.
  auto bad_raw = ConvertAnyToV8(ctx_, JsonValue::Raw("{\"a\":}"));
  ASSERT_FALSE(bad_raw.ok());
  EXPECT_THAT(bad_raw.error().Message(), StartsWith("failed to marshal native object to json: "));

  // The number 1 encodes without trouble, so with the context released the failure has to come
  // from the second step, creating the script value.
  ctx_->Dispose();
  auto released = ConvertAnyToV8(ctx_, JsonValue(1));
  ASSERT_FALSE(released.ok());
  EXPECT_EQ(released.error().Message(),
            "failed to create v8 value from json: v8: failed to create value from json: null "
            "pointer");
}

TEST_F(ValueConversionTest, ScriptValuesBecomeJsonAndUnrepresentableOnesNull) {
  // The string 'undefined' keeps its quotes, while the value undefined becomes null, so the two
  // must not be confused. The integers sit at the ends of the signed 32-bit range: 2147483647 is
  // the last inside it and 2147483648 the first past it.
  const struct {
    const char* source;
    const char* json;
  } cases[] = {
      {"({a: [1, 'two', {b: null}], c: 1e21})", R"({"a":[1,"two",{"b":null}],"c":1e+21})"},
      {"'undefined'", R"("undefined")"},
      // Integers as the engine writes them, at the ends of the small range and past it.
      {"7", "7"},
      {"-2147483648", "-2147483648"},
      {"2147483647", "2147483647"},
      {"2147483648", "2147483648"},
      {"-0", "0"},
      {"1e21", "1e+21"},
      {"undefined", "null"},
      {"(function () {})", "null"},
      {"Symbol('s')", "null"},
      {"({toJSON() { return undefined; }})", "null"},
      // Inside containers the engine's writer already gives null or skips the member.
      {"[undefined, () => 1]", "[null,null]"},
      {"({a: undefined, b: 2})", R"({"b":2})"},
  };
  for (const auto& c : cases) {
    auto json = ConvertV8ToJSON(ctx_, Script(c.source));
    ASSERT_TRUE(json.ok()) << c.source << ": " << json.error().Message();
    EXPECT_EQ(*json, c.json) << c.source;
  }
}

TEST_F(ValueConversionTest, ConvertV8ToJSONFailures) {
  // JSON.stringify throws for a cycle and for a BigInt. That must stay an error and not turn into
  // null as undefined does.
  const char* const sources[] = {"var o = {}; o.self = o; o", "10n"};
  for (const char* source : sources) {
    auto json = ConvertV8ToJSON(ctx_, Script(source));
    ASSERT_FALSE(json.ok()) << source;
    EXPECT_EQ(json.error().Message(),
              "failed to convert v8 value to json: v8: failed to json stringify value");
  }

  auto value = Script("1");
  // Script() also keeps this handle in kept_, so TearDown disposes the same value again.
  value->Dispose();
  auto released = ConvertV8ToJSON(ctx_, value);
  ASSERT_FALSE(released.ok());
  EXPECT_THAT(released.error().Message(), HasSubstr("failed to json stringify value"));
  EXPECT_FALSE(ConvertV8ToJSON(ctx_, nullptr).ok());
}

}  // namespace
}  // namespace utilv8_test
