/*
 * Tests how JSON text becomes session, event and identify records. Decode chains the parser and
 * the record's own DecodeJSON, and returns the error of whichever fails first. The cases cover key
 * matching, defaults for missing or null values, and refusal of wrong types.
 */
#include <gtest/gtest.h>

#include "analytics/analytics.h"

namespace analytics {
namespace {

// The pointer type selects the DecodeJSON overload. The record starts out default-constructed, so
// the tests see those defaults wherever the text sets nothing.
template <typename Record>
util::Result<Record> Decode(std::string_view text) {
  const util::Result<util::JsonValue> parsed = util::ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  Record record;
  if (util::Error err = DecodeJSON(*parsed, &record)) return err;
  return record;
}

TEST(RemoteRecordsTest, SessionReadsEveryKeyWithoutRegardToCase) {
  const auto session = Decode<RemoteSession>(R"({
      "User_ID": "u", "session_id": "s", "IDENTIFIER": "platform.window",
      "ended": true, "parent_session_id": "p", "unknown": [1, 2],
      "properties": {"big": 12345678901234567890123, "exp": 1e2, "nested": {"a": [true]}}})");
  ASSERT_TRUE(session.ok()) << session.error().Message();
  EXPECT_EQ(session->user_id, "u");
  EXPECT_EQ(session->session_id, "s");
  EXPECT_EQ(session->identifier, "platform.window");
  EXPECT_TRUE(session->ended);
  EXPECT_EQ(session->parent_session_id, "p");
  const Properties properties = ToTable(session->properties);
  // Only top-level keys count: big, exp and nested. The 23-digit number exceeds 64-bit integers
  // and the exact range of a double, and 1e2 could come back as 100 if it were converted.
  ASSERT_EQ(properties.size(), 3u);
  // Numbers keep their literal text: they are passed on, never re-encoded.
  EXPECT_EQ(util::EncodeJSON(properties.at("big")).value(), "12345678901234567890123");
  EXPECT_EQ(util::EncodeJSON(properties.at("exp")).value(), "1e2");
  EXPECT_EQ(util::EncodeJSON(properties.at("nested")).value(), R"({"a":[true]})");
}

// Null is accepted both as the whole document and as the value of a key.
TEST(RemoteRecordsTest, OmittedAndNullKeysLeaveDefaults) {
  for (const std::string_view text :
       {R"({})", R"(null)", R"({"user_id": null, "ended": null, "properties": null})"}) {
    SCOPED_TRACE(text);
    const auto session = Decode<RemoteSession>(text);
    ASSERT_TRUE(session.ok()) << session.error().Message();
    EXPECT_EQ(session->user_id, "");
    EXPECT_FALSE(session->ended);
    EXPECT_TRUE(session->properties.empty());
  }
  const auto event = Decode<RemoteEvent>(R"({"identifier": "platform.click"})");
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->identifier, "platform.click");
  EXPECT_EQ(event->parent_session_id, "");
  const auto identify = Decode<RemoteIdentify>(R"({"properties": {"os": "linux"}})");
  ASSERT_TRUE(identify.ok());
  EXPECT_EQ(ToTable(identify->properties).at("os").AsString(), "linux");
}

// Each text is valid JSON, so the failure comes from decoding and not from the parser. An empty
// list is refused although null is accepted.
TEST(RemoteRecordsTest, TypeMismatchesAreErrors) {
  for (const std::string_view text : {
           R"({"properties": [1]})",
           R"({"properties": "x"})",
           R"({"user_id": 7})",
           R"({"ended": "yes"})",
           R"({"session_id": false})",
           R"([])",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Decode<RemoteSession>(text).ok());
  }
  EXPECT_FALSE(Decode<RemoteEvent>(R"({"parent_session_id": 1})").ok());
  EXPECT_FALSE(Decode<RemoteIdentify>(R"({"properties": true})").ok());
}

}  // namespace
}  // namespace analytics
