/*
 * Checks access to the members of one compact JSON object held as text. JsonMemberOffsets finds
 * where the members stand, and the other calls take that same text with one of the offsets to
 * read, compare or rewrite a member. Offsets mean nothing apart from the text they came from.
 */
#include "util/json_members.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace util {
namespace {

TEST(JsonMembersTest, FindsEveryMemberOfACompactObject) {
  // Braces, commas, brackets and escaped quotes inside strings must not end a member.
  const std::string object =
      R"({"a":1,"b\"}":"x,}\"","c":{"d":[1,{"e":"]"}],"f":null},"\u00e9":[],"g":true,"":-1.5e3})";
  const Result<std::vector<uint32_t>> offsets = JsonMemberOffsets(object);
  ASSERT_TRUE(offsets.ok()) << offsets.error().Message();
  std::vector<std::pair<std::string, std::string>> members;
  for (const uint32_t offset : *offsets) {
    members.emplace_back(JsonMemberKey(object, offset),
                         std::string(JsonMemberValue(object, offset)));
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"},       {"b\"}", R"("x,}\"")"}, {"c", R"({"d":[1,{"e":"]"}],"f":null})"},
      {"\u00e9", "[]"}, {"g", "true"},          {"", "-1.5e3"},
  };
  EXPECT_EQ(members, want);
  // The raw key keeps its six-character escape, where JsonMemberKey gives the decoded character.
  EXPECT_EQ(JsonMemberRawKey(object, (*offsets)[3]), R"(\u00e9)");
  EXPECT_TRUE(JsonMemberOffsets("{}")->empty());
}

TEST(JsonMembersTest, RefusesAnythingButOneCompactObject) {
  // Whitespace between tokens is refused too, though it is legal JSON.
  for (const char* text : {R"([1])", R"("x")", R"({"a": 1})", R"({ "a":1})", R"({"a":1 ,"b":2})",
                           R"({"a":1)", R"({"a":1}{})", ""}) {
    EXPECT_FALSE(JsonMemberOffsets(text).ok()) << text;
  }
}

TEST(JsonMembersTest, ComparesAndWritesKeysAsTheyRead) {
  // "\u0041" reads as "A"; "\u00e9" as two bytes above every ASCII one.
  const std::string object = R"({"B":1,"\u0041":"\u0041<","A":2,"\u00e9":3,"a&":4})";
  const std::vector<uint32_t> offsets = *JsonMemberOffsets(object);
  EXPECT_GT(JsonMemberKeyCompare(object, offsets[0], offsets[1]), 0);
  EXPECT_EQ(JsonMemberKeyCompare(object, offsets[1], offsets[2]), 0);
  EXPECT_GT(JsonMemberKeyCompare(object, offsets[3], offsets[4]), 0);
  std::string written;
  for (const uint32_t offset : offsets) AppendJsonMember(object, offset, &written);
  // Members are written without separators, so commas are left to the caller.
  EXPECT_EQ(written, R"("B":1"A":"A\u003c""A":2"é":3"a\u0026":4)");
}

}  // namespace
}  // namespace util
