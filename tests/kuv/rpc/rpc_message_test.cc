/*
 * Pins the JSON text of RPC messages in both directions: how a message is written, how text is
 * read, and which kind the read message is. Two shortcuts are held against the general code: the
 * reader for usual answers against the full decoder, on fixed, very deep and randomly mangled
 * texts, and the request written from its parts against the whole message encoded. Results are
 * compared by their kind and their re-encoded text, which also catches a number whose digits
 * changed.
 */
#include "kuv/rpc/rpc_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kuv {
namespace {

TEST(RPCMessageTest, EncodesKeysInOrderAndLeavesEmptyOnesOut) {
  struct Case {
    const char* name;
    RPCMessage message;
    const char* want;
  };
  // The members are set in a different order from the one expected in the text, which is fixed:
  // method, params, result, error, id.
  RPCMessage everything;
  everything.id = "7";
  everything.error = RPCError{2, "boom <&>", util::JsonValue::EmptyObject()};
  // Raw text loses its spaces but keeps its number literals: 1e2 does not become 100, and the
  // twenty-digit integer is not rounded.
  everything.result = util::JsonValue::Raw("[1e2, 12345678901234567890]");
  everything.params = util::JsonValue::Raw("[\"ext\"]");
  everything.method = "kuv.tabs.get";
  RPCMessage null_result;
  // The optional is set and holds a JSON null, so the result key is written; an unset optional
  // would leave it out.
  null_result.result = util::JsonValue();
  null_result.id = "1";
  const Case cases[] = {
      {"all keys", everything,
       R"({"method":"kuv.tabs.get","params":["ext"],"result":[1e2,12345678901234567890],)"
       R"("error":{"code":2,"message":"boom \u003c\u0026\u003e","data":{}},"id":"7"})"},
      {"notice", RPCMessage{"console.log", util::JsonValue::Raw(R"(["a",1])"), {}, {}, ""},
       R"({"method":"console.log","params":["a",1]})"},
      {"null result stays", null_result, R"({"result":null,"id":"1"})"},
      {"error without data", RPCMessage{"", {}, {}, RPCError{1, "Timed out", {}}, "3"},
       R"({"error":{"code":1,"message":"Timed out"},"id":"3"})"},
      {"empty", RPCMessage{}, "{}"},
  };
  for (const Case& c : cases) {
    util::Result<std::string> text = EncodeRPCMessage(c.message);
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.error().Message();
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

TEST(RPCMessageTest, EncodingFailsOnInvalidRawJSON) {
  RPCMessage message;
  // Raw takes the unfinished array here, and the failure shows when the message is encoded.
  message.params = util::JsonValue::Raw("[1,");
  EXPECT_FALSE(EncodeRPCMessage(message).ok());
}

TEST(RPCMessageTest, DecodesAndClassifies) {
  struct Case {
    const char* text;
    bool decodes;
    RPCMessageKind kind;
  };
  // A method that is not empty together with params makes a request, with or without an id; a
  // result or an error together with an id makes an answer. A null result counts as present but a
  // null error as absent. A member of the wrong type, such as the id 1 without quotes, fails the
  // decoding itself, while a well-typed message of no known shape decodes and is classed as
  // invalid.
  const Case cases[] = {
      {R"({"method":"m","params":["x"],"id":"1"})", true, RPCMessageKind::kRequest},
      {R"({"method":"m","params":[]})", true, RPCMessageKind::kRequest},
      // A present null is present: the request then fails on its params.
      {R"({"method":"m","params":null})", true, RPCMessageKind::kRequest},
      {R"({"METHOD":"m","Params":["x"]})", true, RPCMessageKind::kRequest},
      {R"({"result":null,"id":"1"})", true, RPCMessageKind::kAnswer},
      {R"({"result":{"a":1},"id":"1"})", true, RPCMessageKind::kAnswer},
      {R"({"error":{"code":5,"message":"x"},"id":"1"})", true, RPCMessageKind::kAnswer},
      {R"({"error":{},"id":"1"})", true, RPCMessageKind::kAnswer},
      {R"({"error":null,"id":"1"})", true, RPCMessageKind::kInvalid},
      {R"({"result":1})", true, RPCMessageKind::kInvalid},
      {R"({"method":"m","id":"1"})", true, RPCMessageKind::kInvalid},
      {R"({"method":"","params":["x"]})", true, RPCMessageKind::kInvalid},
      {"null", true, RPCMessageKind::kInvalid},
      {"{}", true, RPCMessageKind::kInvalid},
      {R"({"unknown":true,"id":"1"})", true, RPCMessageKind::kInvalid},
      {R"({"result":1,"id":1})", false, RPCMessageKind::kInvalid},
      {R"({"method":5,"params":[]})", false, RPCMessageKind::kInvalid},
      {R"({"error":"x","id":"1"})", false, RPCMessageKind::kInvalid},
      {R"({"error":{"code":1.5},"id":"1"})", false, RPCMessageKind::kInvalid},
      {R"({"error":{"code":1,"message":2},"id":"1"})", false, RPCMessageKind::kInvalid},
      {"[]", false, RPCMessageKind::kInvalid},
      {"\"text\"", false, RPCMessageKind::kInvalid},
      {R"({"result":1,"id":"1"} {})", false, RPCMessageKind::kInvalid},
      {R"({"result":1,"id":"1")", false, RPCMessageKind::kInvalid},
      {"", false, RPCMessageKind::kInvalid},
  };
  for (const Case& c : cases) {
    util::Result<RPCMessage> message = DecodeRPCMessage(c.text);
    ASSERT_EQ(message.ok(), c.decodes) << c.text;
    // In the rows that do not decode, the kind is only a filler and is not compared.
    if (message.ok()) {
      EXPECT_EQ(ClassifyRPCMessage(*message), c.kind) << c.text;
    }
  }
}

// The usual answer is read without building a tree; whatever it holds, it decodes as
// the same answer with one member more does, which is read the general way.
TEST(RPCMessageTest, UsualAnswersDecodeAsTheGeneralReaderDecodesThem) {
  const char* const answers[] = {
      R"({"result":1,"id":"7"})",
      R"({"id":"7","result":-1.5e3})",
      R"( { "id" : "a b" , "result" : "text" } )",
      R"({"result":true,"id":"1"})",
      R"({"result":false,"id":"1"})",
      R"({"result":null,"id":"1"})",
      R"({"result":12345678901234567890123,"id":"1"})",
      R"({"result":{"a":[1, 2,{"b":"\u0041<"}]},"id":"1"})",
      R"({"result":[1,"}",{"x":"]\""}],"id":"1"})",
      // Left to the general reader: escapes, other cases, repeated and missing keys.
      R"({"result":"a\"b","id":"1"})",
      R"({"result":"é","id":"1"})",
      R"({"result":1,"id":"\u0031"})",
      R"({"Result":1,"ID":"1"})",
      R"({"result":1,"result":2,"id":"1"})",
      R"({"result":1})",
      R"({"id":"1","error":{"code":3,"message":"no"}})",
  };
  for (const char* text : answers) {
    SCOPED_TRACE(text);
    // The extra member goes right after the first brace, so {"result":1} becomes
    // {"other":0,"result":1}. The brace is searched for because one text starts with a space, and
    // the trailing comma is valid because each text has at least one member of its own.
    const std::string general =
        std::string(text).insert(std::string(text).find('{') + 1, R"("other":0,)");
    const util::Result<RPCMessage> usual = DecodeRPCMessage(text);
    const util::Result<RPCMessage> read = DecodeRPCMessage(general);
    ASSERT_TRUE(usual.ok()) << usual.error().Message();
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_EQ(ClassifyRPCMessage(*usual), ClassifyRPCMessage(*read));
    EXPECT_EQ(usual->id, read->id);
    // This must stop the test on a mismatch, since the block below reads both results once the
    // first has one.
    ASSERT_EQ(usual->result.has_value(), read->result.has_value());
    if (usual->result) {
      EXPECT_EQ(usual->result->kind(), read->result->kind());
      EXPECT_EQ(*util::EncodeJSON(*usual->result), *util::EncodeJSON(*read->result));
    }
    EXPECT_EQ(usual->error.has_value(), read->error.has_value());
  }
  // Malformed texts fail as the general reader words it.
  for (const char* text : {R"({"result":[1,},"id":"1"})", R"({"result":01,"id":"1"})",
                           R"({"result":1,"id":"1"} x)", R"({"result":tru,"id":"1"})"}) {
    SCOPED_TRACE(text);
    const util::Result<RPCMessage> decoded = DecodeRPCMessage(text);
    ASSERT_FALSE(decoded.ok());
    // The decoder hands on the JSON parser's message unchanged, with nothing put before or after
    // it.
    EXPECT_EQ(decoded.error().Message(), util::ParseJSON(text).error().Message());
  }
}

// Holds the usual answer's reader against the general one on `text`: whatever the first
// accepts, the second reads the same way, and the decoder as a whole answers as the
// general reader does, failures worded alike.
void ExpectBothReadersAgree(std::string_view text) {
  // The full decoder is the reference; the other two readings are measured against it.
  const util::Result<RPCMessage> full = rpc_internal::DecodeRPCMessageInFull(text);
  const util::Result<RPCMessage> decoded = DecodeRPCMessage(text);
  // When this fails, exactly one of the two results holds an error, and the conditional picks that
  // one to print. The assertion returns from this helper only, so a caller that loops has to check
  // for the failure itself.
  ASSERT_EQ(decoded.ok(), full.ok()) << (full.ok() ? decoded : full).error().Message();
  if (!full.ok()) {
    EXPECT_EQ(decoded.error().Message(), full.error().Message());
    // A text the full decoder refuses must not be accepted by the shortcut either.
    EXPECT_FALSE(rpc_internal::ReadUsualAnswer(text).has_value());
    return;
  }
  // An empty optional is no failure here: the shortcut may decline a valid text, and then only the
  // decoder's reading is compared.
  const std::optional<RPCMessage> usual = rpc_internal::ReadUsualAnswer(text);
  for (const RPCMessage* read : {&*decoded, usual ? &*usual : nullptr}) {
    if (read == nullptr) continue;
    EXPECT_EQ(read->method, full->method);
    EXPECT_EQ(read->id, full->id);
    EXPECT_EQ(read->params.has_value(), full->params.has_value());
    EXPECT_EQ(read->error.has_value(), full->error.has_value());
    ASSERT_EQ(read->result.has_value(), full->result.has_value());
    if (read->result) {
      EXPECT_EQ(read->result->kind(), full->result->kind());
      // A result that was decoded may still fail to encode. Both sides must then fail alike, and
      // the texts are compared only if the reference has one.
      EXPECT_EQ(util::EncodeJSON(*read->result).ok(), util::EncodeJSON(*full->result).ok());
      if (util::EncodeJSON(*full->result).ok()) {
        EXPECT_EQ(*util::EncodeJSON(*read->result), *util::EncodeJSON(*full->result));
      }
    }
  }
}

// Nested('[', 2, "1", ']') gives [[1]]; a depth of 0 gives the inner text alone.
std::string Nested(char open, size_t depth, std::string_view inner, char close) {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

// `depth` objects, each the one member "a" of the one around it, around the number 1.
std::string NestedObjects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "1" + std::string(depth, '}');
}

// The message object is one level of the depth limit, whichever reader reads it: a result
// 9,999 levels deep is the deepest either accepts.
TEST(RPCMessageTest, BothReadersCountDepthFromTheMessage) {
  // In the rows with a string, the array around it is a level too: message 1 + array 1 + 9998
  // nested makes 10000, which is accepted, and 9999 nested makes 10001, which is not. The 20000
  // brackets in the string would break the limit by themselves if they were counted.
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"arrays 9999 deep", R"({"result":)" + Nested('[', 9999, "", ']') + R"(,"id":"1"})", true},
      {"arrays 10000 deep", R"({"result":)" + Nested('[', 10000, "", ']') + R"(,"id":"1"})", false},
      {"arrays 10000 deep, id first", R"({"id":"1","result":)" + Nested('[', 10000, "1", ']') + "}",
       false},
      {"arrays 10001 deep", R"({"result":)" + Nested('[', 10001, "", ']') + R"(,"id":"1"})", false},
      {"objects 9999 deep", R"({"result":)" + NestedObjects(9999) + R"(,"id":"1"})", true},
      {"objects 10000 deep", R"({"result":)" + NestedObjects(10000) + R"(,"id":"1"})", false},
      // Brackets inside strings are no levels.
      {"9999 deep beside a string of brackets",
       R"({"result":[")" + std::string(20000, '[') + R"(",)" + Nested('[', 9998, "", ']') +
           R"(],"id":"1"})",
       true},
      {"10000 deep beside a string of brackets",
       R"({"result":[")" + std::string(20000, '[') + R"(",)" + Nested('[', 9999, "", ']') +
           R"(],"id":"1"})",
       false},
  };
  for (const auto& c : cases) {
    // The name is traced rather than the text, which runs to thousands of characters.
    SCOPED_TRACE(c.name);
    ExpectBothReadersAgree(c.text);
    const util::Result<RPCMessage> decoded = DecodeRPCMessage(c.text);
    EXPECT_EQ(decoded.ok(), c.accepted);
    // The expectation above does not stop the test, so the second condition keeps error() from
    // being called on a success. The wording is checked to make sure that depth was the reason for
    // the refusal and not a badly built text.
    if (!c.accepted && !decoded.ok()) {
      EXPECT_NE(decoded.error().Message().find("exceeded max depth"), std::string::npos)
          << decoded.error().Message();
    }
  }
}

// Usual answers, and near misses of them, cut and spliced at random (a fixed seed): the
// usual answer's reader never reads a text otherwise than the general reader.
TEST(RPCMessageTest, BothReadersAgreeOnMangledAnswers) {
  // Valid values are mixed with broken ones: a leading zero, a cut literal, a trailing comma,
  // mismatched brackets and bytes that are not valid UTF-8.
  const std::vector<std::string> values = {"1",
                                           "-0.5e3",
                                           "01",
                                           R"("x")",
                                           R"("a\"b")",
                                           "true",
                                           "tru",
                                           "null",
                                           "[]",
                                           "{}",
                                           "[1,]",
                                           "[1 2]",
                                           R"([1,{"a":"]"}])",
                                           R"({"a":[}])",
                                           "\"\xff\"",
                                           "[\"\xc3\"]",
                                           R"("\u0041")",
                                           R"({"<":"&"})",
                                           "[[[[[[]]]]]]",
                                           "\"\xe2\x80\xa8\""};
  const std::vector<std::string> ids = {R"("1")", R"("a b")", "1",       R"("\u0031")",
                                        R"("")",  "null",     "\"\xff\""};
  // Mostly characters that mean something in JSON, so that one insertion can change the structure.
  // The two backslashes before the 0 stand for one backslash followed by the digit, not for a NUL.
  const std::string bytes = "{}[]\",: \\0aeE.-\xff\t";
  // The engine's sequence is fixed by the standard, but the distributions are not, so another
  // standard library may produce other texts from the same seed.
  std::mt19937 random(20261217);
  // Works for the vectors and for the string of bytes alike, giving a copy of one element. The
  // bounds are inclusive, hence size() - 1, which would wrap around on an empty list.
  const auto pick = [&random](const auto& list) {
    return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(random)];
  };
  for (int round = 0; round < 4000; ++round) {
    const std::string result = R"("result":)" + pick(values);
    const std::string id = R"("id":)" + pick(ids);
    std::string text = random() % 2 ? "{" + result + "," + id + "}" : "{" + id + "," + result + "}";
    // Zero, one or two edits, so about a third of the texts stay as they were put together.
    for (unsigned edits = random() % 3; edits > 0; --edits) {
      // The position may equal the size, which is valid for an insertion at the end but leaves
      // nothing to erase; that is why only the erasing case checks it.
      const size_t at = std::uniform_int_distribution<size_t>(0, text.size())(random);
      switch (random() % 3) {
        case 0:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, pick(bytes));
          break;
        default:
          text.insert(at, " ");
      }
    }
    SCOPED_TRACE(text);
    ExpectBothReadersAgree(text);
    // Ends the run at the first text that breaks an assertion in the helper, which would otherwise
    // return here and go on with the next round.
    if (HasFatalFailure()) return;
  }
}

TEST(RPCMessageTest, RawMembersKeepTheirNumbers) {
  util::Result<RPCMessage> message = DecodeRPCMessage(
      R"({"result": [1e2, 12345678901234567890123, -0.0],
          "error": {"code": -32000, "message": "m", "data": {"n": 1.50}}, "id": "9"})");
  ASSERT_TRUE(message.ok()) << message.error().Message();
  // Only the spaces between the elements are gone: the exponent, the long integer and the negative
  // zero keep their spelling.
  EXPECT_EQ(*util::EncodeJSON(*message->result), "[1e2,12345678901234567890123,-0.0]");
  ASSERT_TRUE(message->error.has_value());
  EXPECT_EQ(message->error->code, -32000);
  EXPECT_EQ(*util::EncodeJSON(*message->error->data), R"({"n":1.50})");
  util::Result<std::string> again = EncodeRPCMessage(*message);
  ASSERT_TRUE(again.ok());
  // The decoded message holds both a result and an error, and both survive the round trip; 1.50
  // keeps its last zero.
  EXPECT_EQ(*again, R"({"result":[1e2,12345678901234567890123,-0.0],)"
                    R"("error":{"code":-32000,"message":"m","data":{"n":1.50}},"id":"9"})");
}

// A request written straight from its parts has the bytes of the same message encoded
// whole: raw params keep their literals and take the system's escapes, "undefined"
// becomes null, an empty method or id is left out; a param that cannot encode fails.
TEST(RPCMessageTest, ARequestWrittenFromItsPartsHasTheBytesOfTheWholeMessage) {
  struct Case {
    const char* name;
    std::string method;
    std::string receiver;
    std::vector<util::JsonValue> params;
    std::string id;
  };
  const Case cases[] = {
      {"no params", "kuv.tabs.get", "ext", {}, "1"},
      {"raw params as a script gives them",
       "kuv.tabs.update",
       "ext <1>",
       {util::JsonValue::Raw(R"({"url" : "a&b", "n": 1e2})"), util::JsonValue::Raw("undefined"),
        util::JsonValue::Raw("12345678901234567890"), util::JsonValue::Raw("\"\u2028\"")},
       "42"},
      {"native params", "m", "", {util::JsonValue(1.5), util::JsonValue("x\ny"), nullptr}, "7"},
      {"notice", "console.log", "ext", {util::JsonValue("a")}, ""},
      {"no method", "", "ext", {}, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The receiver travels as the first param, so the first case, which has no params of its own,
    // expects ["ext"].
    util::JsonValue::Array list{util::JsonValue(c.receiver)};
    list.insert(list.end(), c.params.begin(), c.params.end());
    RPCMessage message;
    message.method = c.method;
    // The list is encoded here and set as raw params. Reading the value straight away relies on
    // each param in the table being encodable.
    message.params = util::JsonValue::Raw(*util::EncodeJSON(util::JsonValue(std::move(list))));
    message.id = c.id;
    util::Result<std::string> head = EncodeRPCRequestHead(c.method, c.receiver, c.params);
    ASSERT_TRUE(head.ok()) << head.error().Message();
    // The head is an unfinished message: this call appends to the same string, adding the id if
    // there is one and closing the object. The text can be compared only after it.
    EndRPCRequest(c.id, &*head);
    EXPECT_EQ(*head, *EncodeRPCMessage(message));
  }

  // The first param is valid and the second is not, so the failure comes up partway through the
  // list. Its message is the one that param gives when encoded alone.
  util::Result<std::string> bad =
      EncodeRPCRequestHead("m", "ext", {util::JsonValue(1), util::JsonValue::Raw("{\"a\":}")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            util::EncodeJSON(util::JsonValue::Raw("{\"a\":}")).error().Message());
}

}  // namespace
}  // namespace kuv
