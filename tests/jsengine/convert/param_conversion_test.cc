/*
 * Runs the list conversions in both directions between native parameters and script values in a
 * live context. Inputs come from native values, JSON texts, scripts or the arguments of a host
 * call, and results are read back as JSON or plain text. The failure tests pin how errors are
 * reported: a single failed item appears directly after the summary, while several are joined in
 * brackets and can be reached through FindListMembers. Script values that a conversion returns
 * belong to the test, which reads them first and then disposes them.
 */
#include "jsengine/convert/param_conversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "script_fixture.h"

namespace utilv8_test {
namespace {

using testing::ElementsAre;
using testing::MatchesRegex;
using testing::StartsWith;
using util::JsonValue;

class ParamConversionTest : public ScriptTest {
 protected:
  std::vector<std::string> JsonOf(const std::vector<jsengine::ValuePtr>& values) {
    std::vector<std::string> texts;
    for (const auto& value : values) texts.push_back(Json(value));
    return texts;
  }
  // Values returned by a conversion are not in kept_, so TearDown does not release them. Call this
  // after the last read, since JsonOf needs live values.
  void DisposeAll(const std::vector<jsengine::ValuePtr>& values) {
    for (const auto& value : values) value->Dispose();
  }
};

TEST_F(ParamConversionTest, EmptyListsConvertToEmptyLists) {
  auto any = utilv8::ConvertAnyParamsToV8(ctx_, {});
  auto json = utilv8::ConvertJSONParamsToV8(ctx_, {});
  auto native = utilv8::ConvertV8ParamsToAny(ctx_, {});
  auto texts = utilv8::ConvertV8ParamsToString(ctx_, {});
  ASSERT_TRUE(any.ok() && json.ok() && native.ok() && texts.ok());
  EXPECT_TRUE(any->empty() && json->empty() && native->empty() && texts->empty());
}

TEST_F(ParamConversionTest, NativeParamsConvertInOrder) {
  // The raw text "[1, 2]" comes back as "[1,2]": the engine parsed it into an array and wrote it
  // anew, so the text was not passed through as a string.
  auto values = utilv8::ConvertAnyParamsToV8(ctx_, {JsonValue("a"), JsonValue::Raw("[1, 2]"),
                                                    JsonValue(JsonValue::Object{{"k", nullptr}})});
  ASSERT_TRUE(values.ok()) << values.error().Message();
  EXPECT_THAT(JsonOf(*values), ElementsAre(R"("a")", "[1,2]", R"({"k":null})"));
  DisposeAll(*values);
}

TEST_F(ParamConversionTest, NativeParamThatCannotBeEncodedFailsWithItsIndex) {
  // NaN has no JSON form, so item 1 fails while it is being encoded, before the engine is asked
  // for a value. The items around it are valid, which leaves one error with the plain prefix "1: "
  // and no brackets.
  auto values =
      utilv8::ConvertAnyParamsToV8(ctx_, {JsonValue(1), JsonValue(std::nan("")), JsonValue(3)});
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.error().Message(),
            "failed to convert native object parameters to v8 values: 1: failed to marshal "
            "native object to json: json: unsupported value: NaN");

  // A third item that fails too shows that the pass went on past the second.
  auto both = utilv8::ConvertAnyParamsToV8(
      ctx_, {JsonValue(1), JsonValue(std::nan("")), JsonValue::Raw("{")});
  ASSERT_FALSE(both.ok());
  // The joined error exposes its parts in index order, so entry 1 of the list is the failure of
  // item 2. The null check has to be an ASSERT because the next lines dereference the pointer.
  const auto* members = util::FindListMembers(both.error());
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_THAT((*members)[1].Message(), StartsWith("2: failed to marshal native object to json: "));
}

TEST_F(ParamConversionTest, JsonParamsAreParsedAsTheyStand) {
  // The texts go through a real JSON parse: "1e2" becomes the number 100, and the blanks around
  // "s" vanish.
  auto values = utilv8::ConvertJSONParamsToV8(ctx_, {"1e2", R"( "s" )", R"({"a":[true,null]})"});
  ASSERT_TRUE(values.ok()) << values.error().Message();
  EXPECT_THAT(JsonOf(*values), ElementsAre("100", R"("s")", R"({"a":[true,null]})"));
  DisposeAll(*values);
}

TEST_F(ParamConversionTest, InvalidJsonParamsFailOnlyForTheirIndex) {
  auto one = utilv8::ConvertJSONParamsToV8(ctx_, {"1", "{bad", "[2]"});
  ASSERT_FALSE(one.ok());
  EXPECT_THAT(one.error().Message(),
              StartsWith("failed to convert json parameters to v8 values: 1: v8: failed to "
                         "create value from json: "));
  // With a single failure there is no list to find, so code that looks for members must handle a
  // null result.
  EXPECT_EQ(util::FindListMembers(one.error()), nullptr);

  auto two = utilv8::ConvertJSONParamsToV8(ctx_, {"", "true", "[1,]"});
  ASSERT_FALSE(two.ok());
  const auto* members = util::FindListMembers(two.error());
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_THAT((*members)[0].Message(), StartsWith("0: v8: failed to create value from json: "));
  EXPECT_THAT((*members)[1].Message(), StartsWith("2: v8: failed to create value from json: "));
  // MatchesRegex has to match the whole message, so the brackets must hold the failures of 0 and 2
  // in that order.
  EXPECT_THAT(two.error().Message(),
              MatchesRegex(R"(failed to convert json parameters to v8 values: \[0: .*, 2: .*\])"));
}

TEST_F(ParamConversionTest, CallbackParamsAreTheCallsArguments) {
  std::vector<std::string> seen;
  // Starts at a count that neither call passes, so a callback that never ran cannot be mistaken
  // for a correct result.
  size_t seen_count = 99;
  Install("probe", [&](jsengine::FunctionCallbackInfo& info) {
    auto values = utilv8::ConvertCallbackParamsToV8(info);
    // A failed ASSERT inside the lambda leaves only the lambda. The expectations after each Script
    // call then fail as well, because seen_count was not updated.
    ASSERT_TRUE(values.ok()) << values.error().Message();
    seen_count = values->size();
    seen = JsonOf(*values);
    DisposeAll(*values);
  });
  Script("probe(1, 'two', {three: [3]})");
  EXPECT_EQ(seen_count, 3u);
  EXPECT_THAT(seen, ElementsAre("1", R"("two")", R"({"three":[3]})"));
  Script("probe()");
  EXPECT_EQ(seen_count, 0u);
}

TEST_F(ParamConversionTest, ScriptParamsBecomeRawJsonItems) {
  // Undefined, a function and a symbol have no JSON form of their own and become null, so the list
  // keeps its six positions.
  auto items = utilv8::ConvertV8ParamsToAny(
      ctx_, Scripts({"1.5", "undefined", "(() => 1)", "Symbol()", "({a: '<'})", "'x'"}));
  ASSERT_TRUE(items.ok()) << items.error().Message();
  ASSERT_EQ(items->size(), 6u);
  for (const auto& item : *items) EXPECT_TRUE(item.is_raw());
  auto encoded = util::EncodeJSON(JsonValue(*items));
  ASSERT_TRUE(encoded.ok()) << encoded.error().Message();
  EXPECT_EQ(*encoded, R"([1.5,null,null,null,{"a":"\u003c"},"x"])");
}

TEST_F(ParamConversionTest, ScriptParamsThatJsonCannotWriteFailWithTheirIndexes) {
  // A cyclic object and a BigInt both make JSON.stringify throw. Item 0 is valid and is not named
  // in the error.
  auto items = utilv8::ConvertV8ParamsToAny(ctx_, Scripts({"1", "var o = {}; o.o = o; o", "2n"}));
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().Message(),
            "failed to convert v8 parameters to native objects: [1: failed to convert v8 value "
            "to json: v8: failed to json stringify value, 2: failed to convert v8 value to "
            "json: v8: failed to json stringify value]");
}

TEST_F(ParamConversionTest, ScriptParamsBecomeTheirToStringTexts) {
  // These follow the script's own string conversion, not JSON: nested arrays flatten to "1,2,3",
  // and an object's own toString is called. The doubled backslash leaves the escape for the script
  // parser, which turns it into é.
  auto texts = utilv8::ConvertV8ParamsToString(
      ctx_, Scripts({"42.5", "undefined", "({})", "null", "[1, [2, 3]]", "new Error('boom')",
                     "({toString() { return 'mine'; }})", "'\\u00e9'"}));
  ASSERT_TRUE(texts.ok()) << texts.error().Message();
  EXPECT_THAT(*texts, ElementsAre("42.5", "undefined", "[object Object]", "null", "1,2,3",
                                  "Error: boom", "mine", "é"));
}

TEST_F(ParamConversionTest, ScriptParamsWithoutStringConversionFail) {
  // String conversion can throw: a symbol refuses it, and the third value's toString throws by
  // itself. Failures here are prefixed "convert 1: ", whereas the other list conversions tested
  // above use the bare index "1: ".
  auto texts = utilv8::ConvertV8ParamsToString(
      ctx_, Scripts({"'ok'", "Symbol('s')", "({toString() { throw new Error('no'); }})"}));
  ASSERT_FALSE(texts.ok());
  const auto* members = util::FindListMembers(texts.error());
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_THAT((*members)[0].Message(),
              StartsWith("convert 1: v8: failed to convert value to string: "));
  EXPECT_THAT((*members)[1].Message(),
              StartsWith("convert 2: v8: failed to convert value to string: "));
  EXPECT_THAT(texts.error().Message(),
              StartsWith("failed to convert v8 parameters to strings: [convert 1: "));
}

}  // namespace
}  // namespace utilv8_test
