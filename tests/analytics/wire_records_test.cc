/*
 * Pins the exact JSON text of records and batches, and the reading of batches back from it.
 * Properties are first encoded one by one into JSON texts, a record is written around them, and a
 * batch then takes finished record texts as raw values. Expected strings are compared byte for
 * byte, so key order, escaping and left-out keys are all part of the format. The last case covers
 * the time text that records carry.
 */
#include "analytics/wire_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "local_zone.h"
#include "util/json_shape.h"

namespace analytics {
namespace {

TEST(WireRecordsTest, KeysInOrderAndEmptyOnesLeftOut) {
  // Encoded properties hold JSON text, not plain strings, so "1" goes out as the number 1 and the
  // second value stays an object.
  const EncodedProperties props{{"a", "1"}, {"b", R"({"x":[true]})"}};
  const SessionRef full{"u", "s", "control.system.session", "p"};
  struct Case {
    const char* name;
    util::Result<std::string> text;
    const char* want;
  };
  // The user id, session id and identifier are written even when empty. Properties, parent, time
  // and ended vanish when empty or false, as the default-built records show.
  const Case cases[] = {
      {"identify", EncodeRequest(RequestIdentify{"u", props, "T"}),
       R"({"user_id":"u","properties":{"a":1,"b":{"x":[true]}},"time":"T"})"},
      {"identify empty", EncodeRequest(RequestIdentify{}), R"({"user_id":""})"},
      {"event", EncodeRequest(RequestEvent{"u", "control.kuv.engine.create", "p", props, "T"}),
       R"({"user_id":"u","identifier":"control.kuv.engine.create","parent_session_id":"p",)"
       R"("properties":{"a":1,"b":{"x":[true]}},"time":"T"})"},
      {"event empty", EncodeRequest(RequestEvent{}), R"({"user_id":"","identifier":""})"},
      {"session ended", EncodeRequest(RequestSession{full, true, {{"n", "2"}}, "T"}),
       R"({"user_id":"u","session_id":"s","identifier":"control.system.session","ended":true,)"
       R"("parent_session_id":"p","properties":{"n":2},"time":"T"})"},
      {"session open", EncodeRequest(RequestSession{{"u", "s", "i", ""}, false, {}, "T"}),
       R"({"user_id":"u","session_id":"s","identifier":"i","time":"T"})"},
      {"session empty", EncodeRequest(RequestSession{}),
       R"({"user_id":"","session_id":"","identifier":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.text.ok()) << c.text.error().Message();
    EXPECT_EQ(*c.text, c.want);
  }
}

TEST(WireRecordsTest, PropertiesEncodeOneByOneAndBadValuesAreLeftOut) {
  // NaN and infinity have no JSON form. Each adds one failure with its name, and the values behind
  // it are still encoded. An empty JsonValue is no failure: it is written as null and keeps its
  // key.
  const Properties properties{
      {"bad", util::JsonValue(std::numeric_limits<double>::quiet_NaN())},
      {"html", util::JsonValue("<a&b>")},
      {"literal", util::JsonValue::NumberLiteral("12345678901234567890123")},
      {"nan_between", util::JsonValue(std::numeric_limits<double>::infinity())},
      {"none", util::JsonValue()},
      {"ratio", util::JsonValue(0.5)},
  };
  std::vector<util::Error> failures;
  const EncodedProperties encoded = EncodeProperties(properties, &failures);
  const EncodedProperties want{{"html", R"("\u003ca\u0026b\u003e")"},
                               {"literal", "12345678901234567890123"},
                               {"none", "null"},
                               {"ratio", "0.5"}};
  EXPECT_EQ(encoded, want);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_TRUE(failures[0].Message().starts_with("failed to marshal property bad: "))
      << failures[0].Message();
  EXPECT_TRUE(failures[1].Message().starts_with("failed to marshal property nan_between: "))
      << failures[1].Message();
}

// Long properties become the record's own text; the bytes are those of a short record.
TEST(WireRecordsTest, LongPropertiesWriteAsShortOnesDo) {
  const std::string long_text(100'000, 'x');
  std::vector<util::Error> failures;
  const EncodedProperties props = EncodeProperties(
      Properties{{"long", util::JsonValue(long_text)}, {"n", util::JsonValue(2)}}, &failures);
  ASSERT_TRUE(failures.empty());
  const std::string object = R"({"long":")" + long_text + R"(","n":2})";
  const SessionRef session{"u", "s", "i", ""};
  // The expected texts are joined at run time, so each row owns its string; a pointer into the
  // joined temporary would dangle. The rows cover properties followed by the time and properties
  // as the last member.
  const struct {
    const char* name;
    util::Result<std::string> text;
    std::string want;
  } cases[] = {
      {"identify", EncodeRequest(RequestIdentify{"u", props, "T"}),
       R"({"user_id":"u","properties":)" + object + R"(,"time":"T"})"},
      {"event", EncodeRequest(RequestEvent{"u", "e", "", props, ""}),
       R"({"user_id":"u","identifier":"e","properties":)" + object + "}"},
      {"session", EncodeRequest(RequestSession{session, true, props, "T"}),
       R"({"user_id":"u","session_id":"s","identifier":"i","ended":true,"properties":)" + object +
           R"(,"time":"T"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.text.ok()) << c.text.error().Message();
    EXPECT_EQ(*c.text, c.want);
  }
}

// Properties from the platform are kept as their text; written out, they must be the
// bytes their table would have been.
TEST(WireRecordsTest, RemotePropertiesWriteAsTheirTableWould) {
  for (const char* object : {
           R"({"b":1,"a":{"z":"}","y":[1,"]"]},"c":1e2})",
           R"({"k":1,"k":2,"j":3,"k":4})",
           R"({"A":1,"\u0041":"\u0041","a<":"<&>","\u00e9":"\u2028","B":"\ud800"})",
           R"({"s":"\"\\\/\b\f\n\r\t","n":-0.0,"t":true,"f":false,"z":null})",
           "{\"bad\xff\":\"\xfe\"}",
           "{\"a\":[\"\xff\",{\"\xfe\":\"\xc3\"}],\"b\":{\"c\":\"\xe2\x82\"}}",
           R"({})",
       }) {
    SCOPED_TRACE(object);
    RemoteProperties remote;
    // The raw shape keeps the object as text, while the plain parse below builds values. Both
    // decoders return an error that tests false on success.
    ASSERT_FALSE(DecodeJSON(*util::ParseJSON(object, util::JsonShape::Raw()), &remote));
    Properties table;
    ASSERT_FALSE(util::DecodeJSON(*util::ParseJSON(object), &table));
    std::vector<util::Error> failures;
    const EncodedProperties from_text = EncodeProperties(remote, &failures);
    // Both encodings add to the same list of failures, so the check after this one covers the two
    // sides at once.
    EXPECT_EQ(from_text.text(), EncodeProperties(table, &failures).text());
    EXPECT_TRUE(failures.empty());
  }
}

TEST(WireRecordsTest, BatchKeepsRecordTextsAndReadsBack) {
  // A batch without records is written as null, not as an empty list, and the reader has to accept
  // that form.
  EXPECT_EQ(EncodeBatch(RequestBatch{}).value(), R"({"batch":null})");

  const RequestBatch batch{{{"identify", R"({"user_id":"u","properties":{"n":1e2}})"},
                            {"event", R"({"user_id":"u","identifier":"e"})"}}};
  const std::string text = EncodeBatch(batch).value();
  EXPECT_EQ(text, R"({"batch":[{"type":"identify","value":{"user_id":"u","properties":{"n":1e2}}},)"
                  R"({"type":"event","value":{"user_id":"u","identifier":"e"}}]})");

  const util::Result<RequestBatch> back = DecodeBatch(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->batch.size(), 2u);
  EXPECT_EQ(back->batch[0].type, "identify");
  // The number must come back as 1e2, not 100, because the text of a record is carried through
  // instead of being rebuilt from values. Encoding the result again therefore gives the same
  // batch.
  EXPECT_EQ(back->batch[0].value, batch.batch[0].value);
  EXPECT_EQ(EncodeBatch(*back).value(), text);

  // A record is written as the writer writes a raw value: what it would escape is
  // escaped, and what is no JSON fails the batch.
  EXPECT_EQ(EncodeBatch(RequestBatch{{{"event", R"({"s":"<a b>"})"}}}).value(),
            R"({"batch":[{"type":"event","value":{"s":"\u003ca b\u003e"}}]})");
  // An object that is cut short fails, and so do two objects in a row, although each of those is
  // valid by itself.
  EXPECT_FALSE(EncodeBatch(RequestBatch{{{"event", R"({"s":)"}}}).ok());
  EXPECT_FALSE(EncodeBatch(RequestBatch{{{"event", R"({"a":1} {"b":2})"}}}).ok());

  // Keys are read without regard to case, as everything the system reads.
  const util::Result<RequestBatch> loose =
      DecodeBatch(R"({"BATCH":[{"Type":"session","VALUE":{"user_id":"u"}}], "extra": 1})");
  ASSERT_TRUE(loose.ok()) << loose.error().Message();
  ASSERT_EQ(loose->batch.size(), 1u);
  EXPECT_EQ(loose->batch[0].type, "session");
  EXPECT_EQ(loose->batch[0].value, R"({"user_id":"u"})");
}

TEST(WireRecordsTest, TextsThatAreNoBatchFailToDecode) {
  // The rows go wrong at different depths: no JSON at all, a batch that is no list, an entry that
  // is no object, a type that is no string, a top level that is no object, and text after the end.
  for (const char* text : {"", "not json", R"({"batch":{}})", R"({"batch":[1]})",
                           R"({"batch":[{"type":3}]})", "[]", R"({"batch":[]} trailing)"}) {
    SCOPED_TRACE(text);
    const util::Result<RequestBatch> decoded = DecodeBatch(text);
    ASSERT_FALSE(decoded.ok());
    // The check that builds no values fails alike.
    EXPECT_EQ(CheckBatch(text).Message(), decoded.error().Message());
  }
  // Null is what an empty batch encodes to, so it must be readable. A record's value may be any
  // JSON or be absent, and unknown keys are ignored.
  for (const char* text : {R"({"batch":null})", R"({"Batch":[{"type":"event","value":[{"a":1}]}]})",
                           R"({"batch":[{"type":"event"}],"other":[1,2]})"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(DecodeBatch(text).ok());
    EXPECT_FALSE(CheckBatch(text));
  }
}

TEST(WireRecordsTest, RecordTimeIsLocalWithZForUtc) {
  EXPECT_EQ(RecordTime(FixedTime()), "2026-03-01T10:20:30Z");
  // In a POSIX zone string the sign counts hours west of Greenwich, so KUV-2 is two hours ahead of
  // UTC and 10:20:30 becomes 12:20:30 with +0200. The UTC check has to come before this change of
  // zone.
  const ScopedLocalZone zone("KUV-2");
  EXPECT_EQ(RecordTime(FixedTime()), "2026-03-01T12:20:30+0200");
}

}  // namespace
}  // namespace analytics
