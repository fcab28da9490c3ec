/*
 * Pins down how JSON text is parsed, compacted and written back. ParseJSON wants one value and
 * nothing after it, ParseFirstJSON stops after the first value, and CompactJSON must accept and
 * refuse the same texts as ParseJSON. Tables of exact messages and decoded strings cover the known
 * edge cases. A randomized round trip through ParseJSON and EncodeJSON then covers inputs nobody
 * listed.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/json.h"

namespace util {
namespace {

struct ErrorCase {
  std::string input;
  std::string message;
};

TEST(JsonParserTest, SyntaxErrors) {
  // "EOF" means that no value was begun, "unexpected EOF" that the text ended inside one. An error
  // names the first byte that cannot continue: in "01" the number is complete after 0, so the 1
  // counts as trailing data. A byte above ASCII is shown as the code point of the same number, so
  // 0xEF appears as U+00EF, which is C3 AF in UTF-8.
  const std::vector<ErrorCase> cases = {
      {"", "EOF"},
      {" \n\t\r ", "EOF"},
      {"{", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"{\"a\"", "unexpected EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"\"a\\", "unexpected EOF"},
      {"\"\\u12", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"\x01\"", 3), "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected EOF"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
  };
  for (const ErrorCase& c : cases) {
    const Result<JsonValue> parsed = ParseJSON(c.input);
    ASSERT_FALSE(parsed.ok()) << c.input;
    EXPECT_EQ(parsed.error().Message(), c.message) << c.input;
    // The compactor shares the scanner and its texts.
    const Result<std::string> compact = CompactJSON(c.input);
    ASSERT_FALSE(compact.ok()) << c.input;
    EXPECT_EQ(compact.error().Message(), c.message) << c.input;
  }
}

TEST(JsonParserTest, DocumentModel) {
  const Result<JsonValue> parsed =
      ParseJSON(R"( {"s":"x","n":-1.5e3,"big":123456789012345678901234567890,"t":true,"f":false,)"
                R"("z":null,"a":[1,[],{}],"o":{"k":"v"},"dup":1,"Dup":2,"dup":3} )");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  const JsonValue& doc = *parsed;
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.AsObject().size(), 11u);  // duplicates kept, in order
  EXPECT_EQ(doc.AsObject()[8].first, "dup");
  EXPECT_EQ(doc.AsObject()[9].first, "Dup");
  EXPECT_EQ(doc.Find("s")->AsString(), "x");
  // A number keeps its source spelling and is converted only when asked for.
  EXPECT_EQ(doc.Find("n")->text(), "-1.5e3");
  EXPECT_DOUBLE_EQ(doc.Find("n")->AsDouble(), -1500);
  // Thirty digits fit neither a 64-bit integer nor a double exactly, so only the kept text can
  // give them back.
  EXPECT_EQ(doc.Find("big")->text(), "123456789012345678901234567890");
  EXPECT_TRUE(doc.Find("t")->AsBool());
  EXPECT_TRUE(doc.Find("f")->is_bool());
  EXPECT_TRUE(doc.Find("z")->is_null());
  EXPECT_EQ(doc.Find("a")->AsArray().size(), 3u);
  EXPECT_EQ(doc.Find("o")->Find("k")->AsString(), "v");
  // Member order, duplicate keys and number spellings survive the round trip; only the outer
  // whitespace goes.
  EXPECT_EQ(*EncodeJSON(doc),
            R"({"s":"x","n":-1.5e3,"big":123456789012345678901234567890,"t":true,"f":false,)"
            R"("z":null,"a":[1,[],{}],"o":{"k":"v"},"dup":1,"Dup":2,"dup":3})");
}

TEST(JsonParserTest, FindMatchesKeysWithoutCase) {
  const Result<JsonValue> parsed =
      ParseJSON(R"({"Name":"a","NAME":"b","name":"c","name":"d","ID":"e","Id":"f"})");
  ASSERT_TRUE(parsed.ok());
  struct Case {
    std::string key;
    std::string expected;
  };
  // An exact match beats a later folded one: "ID" gives "e" although "Id" follows it. With no
  // exact match the last folded key wins, so "nAmE" gives "d", the last of the four.
  const std::vector<Case> cases = {
      {"name", "d"},                 // exact match wins, the last of them
      {"Name", "a"}, {"nAmE", "d"},  // no exact match: the last folded one
      {"id", "f"},   {"ID", "e"},
  };
  for (const Case& c : cases) {
    const JsonValue* found = parsed->Find(c.key);
    ASSERT_NE(found, nullptr) << c.key;
    EXPECT_EQ(found->AsString(), c.expected) << c.key;
  }
  EXPECT_EQ(parsed->Find("nam"), nullptr);
  // The literal is split because a hex escape takes in all hex digits that follow and would
  // swallow the 'a'.
  EXPECT_EQ(parsed->Find("\xc5\xbf"
                         "ame"),
            nullptr);  // only ASCII letters fold
  // Looking up a key in something other than an object gives null and does not fail.
  EXPECT_EQ(JsonValue("x").Find("x"), nullptr);
}

TEST(JsonParserTest, StringDecoding) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Bad text inside a string is not a syntax error: it decodes to U+FFFD. A lone surrogate escape
  // gives one, and the character after it is kept. Invalid UTF-8 gives one for each byte, so the
  // cut sequence E2 82 gives two, and ED A0 80, an encoded surrogate, gives three.
  const std::vector<Case> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4E2D")", "\u00e9\u4e2d"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83dx")", "\ufffdx"},       // lone high surrogate
      {R"("\ude00")", "\ufffd"},         // lone low surrogate
      {R"("\ud83d\u0041")", "\ufffdA"},  // high surrogate before a non-surrogate
      {R"("\u0000")", std::string(1, '\0')},
      {"\"a\xff"
       "b\"",
       "a\ufffdb"},  // invalid UTF-8 is replaced byte by byte
      {"\"\xe2\x82\"", "\ufffd\ufffd"},
      {"\"\xed\xa0\x80\"", "\ufffd\ufffd\ufffd"},
      {"\"\xf0\x9f\x98\x80\"", "\U0001F600"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const Case& c : cases) {
    const Result<JsonValue> parsed = ParseJSON(c.input);
    ASSERT_TRUE(parsed.ok()) << c.input << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->AsString(), c.expected) << c.input;

    // A long text of the same content holds about its own size: escapes shrink it, and
    // no room is kept for the longer source.
    const std::string inner = c.input.substr(1, c.input.size() - 2);
    std::string long_input = "\"";
    std::string long_expected;
    for (int i = 0; i < 1000; ++i) {
      long_input += inner;
      long_expected += c.expected;
    }
    long_input += '"';
    const Result<JsonValue> long_parsed = ParseJSON(long_input);
    ASSERT_TRUE(long_parsed.ok()) << c.input;
    EXPECT_EQ(long_parsed->AsString(), long_expected) << c.input;
    // Allows an eighth of slack. The escaped surrogate pair takes 12 source bytes for 4 decoded
    // ones, so a thousand of them may hold at most 4500 bytes, and a buffer sized for the
    // 12000-byte source would fail.
    EXPECT_LE(long_parsed->AsString().capacity(), long_expected.size() + long_expected.size() / 8)
        << c.input;
  }
}

TEST(JsonParserTest, FirstValueIgnoresTrailingData) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {"[1,2]]", "[1,2]"},
      {"123abc", "123"},
      {"\"s\"\"t\"", "\"s\""},
      {" null\n{", "null"},
  };
  for (const auto& [input, expected] : cases) {
    const Result<JsonValue> parsed = ParseFirstJSON(input);
    ASSERT_TRUE(parsed.ok()) << input;
    EXPECT_EQ(*EncodeJSON(*parsed), expected);
    // The strict parser must refuse the same input, which shows that the tail really was left
    // over.
    EXPECT_FALSE(ParseJSON(input).ok()) << input;
  }
  // Ignoring what follows does not excuse a missing or unfinished first value.
  EXPECT_EQ(ParseFirstJSON("").error().Message(), "EOF");
  EXPECT_EQ(ParseFirstJSON("{\"a\":").error().Message(), "unexpected EOF");
}

TEST(JsonParserTest, NestingDepthIsCapped) {
  const auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // 10000 levels is the deepest nesting accepted; one more is refused, as the cases below check.
  const Result<JsonValue> deepest = ParseJSON(nested(10000));
  ASSERT_TRUE(deepest.ok()) << deepest.error().Message();
  EXPECT_TRUE(CompactJSON(nested(10000)).ok());

  // The second input never closes its brackets, so the depth error must come before the end of the
  // text is reached.
  const std::vector<std::string> too_deep = {
      nested(10001),
      std::string(1000000, '['),
  };
  for (const std::string& input : too_deep) {
    const Result<JsonValue> parsed = ParseJSON(input);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().Message().find("exceeded max depth"), std::string::npos)
        << parsed.error().Message();
  }
  std::string objects;
  for (int i = 0; i < 10001; ++i) objects += "{\"a\":";
  // Objects count towards the same limit. The error falls on the 10001st brace, otherwise this
  // unclosed text would report "unexpected EOF".
  EXPECT_EQ(ParseJSON(objects).error().Message(), "invalid character '{' exceeded max depth");
}

TEST(JsonParserTest, CompactKeepsLiteralsAndStringBytes) {
  // Only whitespace between tokens is dropped. The space inside the string, the escapes and the
  // exponent forms must come through byte for byte.
  const Result<std::string> compact =
      CompactJSON(" [ 1E+2 , -0.0e-0 , \"a b\\u0041\\/\" , { } , { \"k\" : [ ] } ] \n");
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, R"([1E+2,-0.0e-0,"a b\u0041\/",{},{"k":[]}])");
}

// Malformed input of every kind must fail cleanly; whatever parses must survive a
// write and read-back unchanged.
TEST(JsonParserTest, RandomInputNeverCrashes) {
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 random(20261216);
  const std::string seed =
      R"({"a":[1,-2.5e+3,true,false,null,"s\"\\\u00e9\ud83d\ude00<>&"],"b":{"c":{}},"d":[]})";
  const std::string alphabet = "{}[]:,\"\\ u0123456789abcdefntrl.-+eE\x80\xff\xe2\n";
  int parsed_count = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    // Even rounds make one to four edits to a valid document, which keeps many inputs nearly
    // right. Odd rounds build up to 39 characters, in turn from JSON-like characters and from
    // arbitrary bytes.
    if (round % 2 == 0) {
      input = seed;
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits; ++e) {
        // The position may equal the size, which lets an insertion append; erasing and overwriting
        // have no byte there and skip it.
        const size_t at = random() % (input.size() + 1);
        switch (random() % 3) {
          case 0:
            input.insert(at, 1, alphabet[random() % alphabet.size()]);
            break;
          case 1:
            if (at < input.size()) input.erase(at, 1);
            break;
          default:
            if (at < input.size()) input[at] = static_cast<char>(random() % 256);
        }
      }
    } else {
      const size_t length = random() % 40;
      for (size_t i = 0; i < length; ++i) {
        input.push_back(round % 4 == 1 ? alphabet[random() % alphabet.size()]
                                       : static_cast<char>(random() % 256));
      }
    }
    const Result<JsonValue> parsed = ParseJSON(input);
    const Result<std::string> compact = CompactJSON(input);
    // Parser and compactor must agree on validity for each input, whichever way it goes.
    ASSERT_EQ(parsed.ok(), compact.ok()) << input;
    if (!parsed.ok()) {
      EXPECT_FALSE(parsed.error().Message().empty());
      continue;
    }
    ++parsed_count;
    const Result<std::string> written = EncodeJSON(*parsed);
    ASSERT_TRUE(written.ok()) << input;
    const Result<JsonValue> reread = ParseJSON(*written);
    ASSERT_TRUE(reread.ok()) << *written;
    // Invalid UTF-8 was already replaced in the first parse, so the second must give an equal
    // tree, and writing that tree must give the same text again.
    EXPECT_EQ(*reread, *parsed) << input;
    EXPECT_EQ(*EncodeJSON(*reread), *written);
  }
  EXPECT_GT(parsed_count, 100);  // the mutations must also exercise the success path
}

}  // namespace
}  // namespace util
