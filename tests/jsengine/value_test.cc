/*
 * Reads script values from C++: as text, as numbers, by type, as functions, and after their
 * release. Most tests run a short script for its value and compare the accessors' answers with a
 * fixed expectation, often from a table of script sources. Values that were released, or that
 * cannot be converted, must answer with false, an empty or default result or an error, and the
 * tests fix which one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "engine_fixture.h"

namespace jsengine_test {
namespace {

TEST_F(EngineTest, AsStringGivesPrimitiveTextsOnly) {
  struct Case {
    const char* source;
    // A std::string rather than a C string, because one expected text holds a NUL in the middle
    // and its length of 3 has to survive.
    std::string want;
  };
  // Text is expected as UTF-8, so the accented letter takes two bytes, and a BigInt loses its "n"
  // suffix. Symbols and objects give an empty string, even an Error or an array that script could
  // turn into text.
  const Case cases[] = {
      {"'caf\\u00e9s'", "caf\xc3\xa9s"},
      {"1.5", "1.5"},
      {"undefined", "undefined"},
      {"null", "null"},
      {"true", "true"},
      {"12345678901234567890n", "12345678901234567890"},
      {"'a\\u0000b'", std::string("a\0b", 3)},
      {"Symbol('s')", ""},
      {"({a: 1})", ""},
      {"[1, 2]", ""},
      {"new Error('e')", ""},
      {"(function f() {})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto value = Must(Run(c.source));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->AsString(), c.want);
    value->Dispose();
  }
}

TEST_F(EngineTest, NumericReadsTruncateAndWrap) {
  struct Case {
    const char* source;
    int64_t integer;
    uint32_t uint32;
  };
  // Integers drop the fraction and saturate, while uint32 wraps modulo 2^32: -2.5 becomes -2 and
  // then 4294967296 - 2 = 4294967294. 1e300 stops at INT64_MAX but is a multiple of 2^32, so it
  // wraps to 0. A conversion that throws reads as 0 in both.
  const Case cases[] = {
      {"1500.9", 1500, 1500},   {"-2.5", -2, 4294967294u},
      {"'42'", 42, 42},         {"NaN", 0, 0},
      {"-1", -1, 4294967295u},  {"1e300", INT64_MAX, 0},
      {"-1e300", INT64_MIN, 0}, {"({valueOf() { throw new Error('no'); }})", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto value = Must(Run(c.source));
    EXPECT_EQ(value->AsInteger(ctx_), c.integer);
    EXPECT_EQ(value->AsUint32(ctx_), c.uint32);
    value->Dispose();
  }
  // Script cannot convert a symbol to a number, so the failed conversion shows up as NaN.
  auto symbol = Must(Run("Symbol()"));
  EXPECT_TRUE(std::isnan(symbol->AsNumber(ctx_)));
}

TEST_F(EngineTest, ToStringOfErrorAndOfReleasedValue) {
  auto error = Must(Run("new RangeError('too far')"));
  // ToString applies the script's own conversion and returns a new value, so an error gives its
  // text here although AsString on the error itself gives an empty string.
  auto text = error->ToString(ctx_);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ((*text)->AsString(), "RangeError: too far");
  error->Dispose();
  auto again = error->ToString(ctx_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "v8: failed to convert value to string: null pointer");
}

TEST_F(EngineTest, CastToFunctionLeavesTheSourceUsable) {
  auto number = Must(Run("7"));
  auto not_function = number->CastToFunction();
  ASSERT_FALSE(not_function.ok());
  EXPECT_EQ(not_function.error().Message(), "v8: failed to cast value to function: null pointer");
  EXPECT_TRUE(number->IsNumber());

  // The cast result is disposed of first, and the source must still be a function and allow a
  // second cast, so the two cannot share one release.
  auto value = Must(Run("(function twice(x) { return 2 * x; })"));
  auto fn = value->CastToFunction();
  ASSERT_TRUE(fn.ok());
  (*fn)->Dispose();
  EXPECT_TRUE(value->IsFunction());
  auto arg = Must(Run("21"));
  auto undefined = Must(jsengine::NewValueUndefined(iso_));
  auto fn2 = value->CastToFunction();
  ASSERT_TRUE(fn2.ok());
  // The undefined value is the receiver, and the single argument 21 gives 2 * 21 = 42.
  auto result = (*fn2)->Call(ctx_, undefined, {arg});
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ((*result)->AsInteger(ctx_), 42);
}

TEST_F(EngineTest, DisposedValuesAnswerFalseAndDisposeIsIdempotent) {
  auto fn = Must(Run("(function() {})"));
  auto same = Must(Run("undefined"));
  EXPECT_TRUE(fn->IsFunction());
  EXPECT_TRUE(fn->StrictEquals(fn));
  fn->Dispose();
  fn->Dispose();
  EXPECT_TRUE(fn->Disposed());
  EXPECT_FALSE(fn->IsFunction());
  // Once released, a value is not equal even to itself.
  EXPECT_FALSE(fn->StrictEquals(fn));
  // A released value must not pass for undefined either, which is what the live value on the left
  // holds.
  EXPECT_FALSE(same->StrictEquals(fn));
  EXPECT_EQ(fn->AsString(), "");
}

TEST_F(EngineTest, NewValueStringCutsAtNul) {
  // The length of 3 is given explicitly, so the view does contain the NUL and the cut happens in
  // NewValueString. A string made by script keeps its NUL when read, as the first test shows.
  auto value = Must(jsengine::NewValueString(iso_, std::string_view("a\0b", 3)));
  EXPECT_EQ(value->AsString(), "a");
  auto empty = Must(jsengine::NewValueString(iso_, ""));
  EXPECT_TRUE(empty->IsString());
  EXPECT_EQ(empty->AsString(), "");
  auto undefined = Must(jsengine::NewValueUndefined(iso_));
  EXPECT_TRUE(undefined->IsUndefined());
}

TEST_F(EngineTest, TypeTestsFollowTheEngine) {
  struct Case {
    const char* source;
    // A pointer to a const member function lets each row name the type test to run on its value.
    bool (jsengine::Value::*test)() const;
  };
  const Case cases[] = {
      {"undefined", &jsengine::Value::IsUndefined},
      {"null", &jsengine::Value::IsNullOrUndefined},
      {"Promise.resolve(1)", &jsengine::Value::IsPromise},
      {"new Map()", &jsengine::Value::IsMap},
      {"new Uint8Array(2)", &jsengine::Value::IsTypedArray},
      {"(async () => {})", &jsengine::Value::IsAsyncFunction},
      {"/x/", &jsengine::Value::IsRegExp},
      {"10n", &jsengine::Value::IsBigInt},
      {"new Error('x')", &jsengine::Value::IsNativeError},
      {"new Proxy({}, {})", &jsengine::Value::IsProxy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto value = Must(Run(c.source));
    EXPECT_TRUE(((*value).*c.test)());
    // No source in the table yields a string, so this one negative check fits every row.
    EXPECT_FALSE(value->IsString());
  }
}

}  // namespace
}  // namespace jsengine_test
