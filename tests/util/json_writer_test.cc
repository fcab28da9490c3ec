/*
 * Pins the exact text the JSON encoder writes for strings, numbers, raw text and nested documents,
 * and the messages it gives for values it refuses. Tables of inputs and expected texts run through
 * a helper that reports a failed encoding as a test failure, while tests of refusals call the
 * encoder directly to read the error. The indented form is checked by its layout and by parsing it
 * back. The last test covers Quote, whose escapes differ from those of JSON strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "util/json.h"

namespace util {
namespace {

// Uses EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
// value. After a failure it returns an empty string, so the caller's comparison still has
// something to read and the remaining cases run.
std::string Encode(const JsonValue& value) {
  Result<std::string> text = EncodeJSON(value);
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : std::string();
}

struct StringCase {
  std::string input;
  std::string expected;
};

TEST(JsonWriterTest, StringEscapes) {
  // NUL bytes need the constructor with an explicit length, as a plain literal would end at the
  // first one. The literal after \xff is split because b is a hex digit and would be read as part
  // of the escape. Replacement goes by bytes, not by sequences: the cut-off pair e2 82 gives two
  // escapes, the encoded surrogate three.
  const std::vector<StringCase> cases = {
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      // Each byte that is not UTF-8 becomes one replacement escape.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const StringCase& c : cases) {
    EXPECT_EQ(Encode(JsonValue(c.input)), c.expected) << c.input;
  }
}

struct NumberCase {
  double value;
  std::string expected;
};

TEST(JsonWriterTest, DoublesInShortestForm) {
  // The pairs at the edges fix where the notation changes: 1e20 is written out in full but 1e21
  // takes an exponent, and 0.000001 stays decimal while 1e-7 does not. The sum 0.1 + 0.2 needs 17
  // digits to read back as the same double, and negative zero keeps its sign.
  const std::vector<NumberCase> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-42.0, "-42"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(Encode(JsonValue(c.value)), c.expected) << c.expected;
  }
}

TEST(JsonWriterTest, IntegersAndLiterals) {
  EXPECT_EQ(Encode(JsonValue(int64_t{-9223372036854775807LL - 1})), "-9223372036854775808");
  // The largest uint64_t has no exact double: going through one would round it to
  // 18446744073709551616, so integers need a path of their own.
  EXPECT_EQ(Encode(JsonValue(uint64_t{18446744073709551615ULL})), "18446744073709551615");
  EXPECT_EQ(Encode(JsonValue(7)), "7");
  EXPECT_EQ(Encode(JsonValue(size_t{3})), "3");
  // Literals pass through untouched, however many digits they carry.
  for (const std::string literal :
       {"123456789012345678901234567890", "1e2", "-0", "1.50", "1E+2"}) {
    EXPECT_EQ(Encode(JsonValue::NumberLiteral(literal)), literal);
  }
}

TEST(JsonWriterTest, UnsupportedNumbersFail) {
  const std::vector<std::pair<double, std::string>> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [value, message] : cases) {
    // Nested too: the failure must not leave a half-written document behind.
    JsonValue document = JsonValue::EmptyObject();
    // The bad number comes after a key and a first element, so the encoder meets it with output
    // already begun.
    document.Set("a", JsonValue(JsonValue::Array{1, value}));
    const Result<std::string> text = EncodeJSON(document);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().Message(), message);
  }
  // A malformed literal is reported when it is encoded; building the value gives no error.
  const Result<std::string> bad_literal = EncodeJSON(JsonValue::NumberLiteral("0x10"));
  ASSERT_FALSE(bad_literal.ok());
  EXPECT_EQ(bad_literal.error().Message(), R"(json: invalid number literal "0x10")");
}

TEST(JsonWriterTest, ObjectsKeepMemberOrderAndMapsAreSorted) {
  JsonValue record = JsonValue::EmptyObject();
  record.Set("zeta", 1);
  record.Set("alpha", "a");
  record.Set("mid", nullptr);
  record.Set("zeta", 2);  // replaced in place
  // The map is filled with b first but comes out as a, b, because std::map iterates in key order.
  // The record around it keeps the order of first insertion, so zeta stays in front with its
  // second value.
  record.Set("map", JsonValue(std::map<std::string, int>{{"b", 2}, {"a", 1}}));
  record.Set("list", JsonValue(std::vector<std::string>{"x", "<y>"}));
  record.Set("empty_list", JsonValue::EmptyArray());
  record.Set("empty_object", JsonValue::EmptyObject());
  EXPECT_EQ(Encode(record),
            R"({"zeta":2,"alpha":"a","mid":null,"map":{"a":1,"b":2},"list":["x","\u003cy\u003e"],)"
            R"("empty_list":[],"empty_object":{}})");
}

TEST(JsonWriterTest, RawValuesAreValidatedAndCompacted) {
  const std::vector<StringCase> cases = {
      {" { \"a\" : [ 1e2 , 123456789012345678901234567890, -0.0 ] , \"b\" : null } ",
       R"({"a":[1e2,123456789012345678901234567890,-0.0],"b":null})"},
      // Inside strings only the HTML-sensitive characters, line terminators and bytes
      // that are not UTF-8 change, the last each to U+FFFD as the parser reads them.
      {"\"<a href='x'>&amp; \\u003c \xe2\x80\xa8 \xff \\n\"",
       "\"\\u003ca href='x'\\u003e\\u0026amp; \\u003c \\u2028 \ufffd \\n\""},
      {"[\"\xc3\",{\"k\xfe\":[\"\xe2\x82\"]}]", "[\"\ufffd\",{\"k\ufffd\":[\"\ufffd\ufffd\"]}]"},
      {"\"\xed\xa0\x80 \xf4\x90\x80\x80\"", "\"\ufffd\ufffd\ufffd \ufffd\ufffd\ufffd\ufffd\""},
      {"\"caf\u00e9 \u4e2d \U0001F600 \ufffd\"", "\"caf\u00e9 \u4e2d \U0001F600 \ufffd\""},
      {"\"\xe2\x80\xa9\"", R"("\u2029")"},
      {" true ", "true"},
      {"", "null"},           // an unset raw value
      {"undefined", "null"},  // what the script engine gives for undefined
  };
  for (const StringCase& c : cases) {
    JsonValue wrapper = JsonValue::EmptyObject();
    // Placing the raw value inside an object shows that its surrounding spaces are dropped and
    // that an empty text still leaves a complete member, {"raw":null}.
    wrapper.Set("raw", JsonValue::Raw(c.input));
    EXPECT_EQ(Encode(wrapper), R"({"raw":)" + c.expected + "}") << c.input;
  }
  const Result<std::string> invalid = EncodeJSON(JsonValue::Raw("{\"a\":}"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Message(),
            "json: invalid raw value: invalid character '}' looking for beginning of value");
  // Two values in a row are refused although each is valid alone: a raw value holds exactly one
  // document.
  EXPECT_FALSE(EncodeJSON(JsonValue::Raw("1 2")).ok());
}

// Text known to be compact (the script engine's) skips the compactor, and must come out
// exactly as the compactor would write it.
TEST(JsonWriterTest, CompactRawTextIsWrittenAsTheCompactorWould) {
  // These inputs have no spaces to remove, so what remains is escaping. In the last one the two
  // line separators and the euro sign all start with byte e2, and only the separators may be
  // escaped, so looking at the first byte is not enough.
  const std::vector<std::string> texts = {
      R"({"a":[1.5,-0,1e+21,null,true],"b":{}})",
      R"(["\b\f\n\r\t\u0001\"\\","\ud800","é"])",
      R"({"<":"a&b>c"})",
      "\"\xe2\x80\xa8 \xe2\x80\xa9 \xe2\x82\xac\"",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(Encode(JsonValue::CompactRaw(text)), Encode(JsonValue::Raw(text))) << text;
  }
  EXPECT_EQ(Encode(JsonValue::CompactRaw("undefined")), "null");
}

TEST(JsonWriterTest, IndentedForm) {
  JsonValue document = JsonValue::EmptyObject();
  document.Set("manifest_version", "lib-v1");
  document.Set("empty", JsonValue::EmptyObject());
  // The string holds a colon, a comma and a brace, which must not cause line breaks or spaces
  // inside quotes. The empty array stays on one line even when nested.
  document.Set("list", JsonValue(JsonValue::Array{1, JsonValue::EmptyArray(), "a:b,c{"}));
  document.Set("raw", JsonValue::Raw(R"({"k":[true]})"));
  const Result<std::string> text = EncodeJSONIndent(document);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "    \"manifest_version\": \"lib-v1\",\n"
            "    \"empty\": {},\n"
            "    \"list\": [\n"
            "        1,\n"
            "        [],\n"
            "        \"a:b,c{\"\n"
            "    ],\n"
            "    \"raw\": {\n"
            "        \"k\": [\n"
            "            true\n"
            "        ]\n"
            "    }\n"
            "}");
  EXPECT_EQ(*EncodeJSONIndent(JsonValue::EmptyArray()), "[]");
  EXPECT_EQ(*EncodeJSONIndent(JsonValue("x")), "\"x\"");

  // The indented text reads back as the same document.
  const Result<JsonValue> parsed = ParseJSON(*text);
  ASSERT_TRUE(parsed.ok());
  // Compares compact encodings because the raw member comes back from the parser as an ordinary
  // object; both forms encode to the same text.
  EXPECT_EQ(*EncodeJSON(*parsed), *EncodeJSON(document));
}

TEST(JsonWriterTest, DeepDocumentsNeitherOverflowNorFail) {
  JsonValue document;
  for (int i = 0; i < 200000; ++i) {
    JsonValue::Array wrapper;
    wrapper.push_back(std::move(document));
    document = JsonValue(std::move(wrapper));
  }
  const Result<std::string> text = EncodeJSON(document);
  ASSERT_TRUE(text.ok());
  // Each of the 200,000 arrays adds an opening and a closing bracket, and the innermost value is a
  // four-letter null: 400,004 bytes.
  EXPECT_EQ(text->size(), 200000u * 2 + 4);
}

TEST(JsonQuoteTest, EscapesLikeQuotedFormat) {
  const std::vector<StringCase> cases = {
      {"http://x/a b", R"("http://x/a b")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\u00e9 \u4e2d", "\"caf\u00e9 \u4e2d\""},
      {"\xff", R"("\xff")"},
      {"\u00a0\u200b\u2028\xc2\x85", R"("\u00a0\u200b\u2028\u0085")"},
  };
  for (const StringCase& c : cases) EXPECT_EQ(Quote(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace util
