#include "util/string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json.h"
#include "util/json_shape.h"

namespace util {
namespace {

std::vector<std::string> Texts(const StringList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

TEST(StringListTest, KeepsEveryTextWhateverItsLength) {
  // Lengths on both sides of each width of the length prefix, and empty texts first
  // and last (an empty last text must not read as the end).
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"", "a", ""},
      {std::string(127, 'x'), std::string(128, 'y'), "z"},
      {std::string(16383, 'p'), std::string(16384, 'q'), std::string(70000, 'r'), ""},
  };
  for (const std::vector<std::string>& texts : cases) {
    StringList::Builder builder;
    for (const std::string& text : texts) builder.Add(text);
    const StringList list = std::move(builder).Build();
    EXPECT_EQ(list.size(), texts.size());
    EXPECT_EQ(Texts(list), texts);
  }
  EXPECT_EQ((StringList{"16", "32"}), (StringList{"16", "32"}));
  EXPECT_FALSE((StringList{"16", "32"}) == (StringList{"16"}));
  EXPECT_FALSE((StringList{""}) == StringList{});
}

TEST(StringListTest, WithoutRepeatsKeepsTheFirstOfEachWithinItsBound) {
  struct Case {
    StringList list;
    size_t max_distinct;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {{"128", "48", "128", "48", "16"}, 8, {"128", "48", "16"}},
      {{"128", "128", "128"}, 1, {"128"}},
      {{"a", "b", "a"}, 1, {"a", "b", "a"}},  // more names than the bound: as it was
      {{"a", "b"}, 8, {"a", "b"}},
      {{}, 8, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Texts(WithoutRepeats(c.list, c.max_distinct)), c.kept);
  }
}

TEST(StringListTest, DecodesAsAListOfTextsDoes) {
  struct Case {
    const char* json;
    std::vector<std::string> texts;
    bool fails;
  };
  const Case cases[] = {
      {R"(["a","\u00e9\n",null,""])", {"a", "\u00e9\n", "", ""}, false},
      {R"([])", {}, false},
      {R"(["a",1,"b"])", {"a", "", "b"}, true},
      {R"({"a":1})", {"kept"}, true},
  };
  for (const Case& c : cases) {
    // Kept as raw text by a shaped parse, as request bodies are, and as a whole tree.
    const JsonValue raw = *ParseJSON(c.json, JsonShape::List(JsonShape::String()));
    const JsonValue tree = *ParseJSON(c.json);
    for (const JsonValue* value : {&raw, &tree}) {
      StringList list = {"kept"};
      const Error err = DecodeJSON(*value, &list);
      EXPECT_EQ(static_cast<bool>(err), c.fails) << c.json;
      EXPECT_EQ(Texts(list), c.texts) << c.json;
      // The same as the decoder of a std::vector<std::string>, error text included.
      std::vector<std::string> reference = {"kept"};
      const Error reference_err = DecodeJSON(*value, &reference);
      EXPECT_EQ(err.Message(), reference_err.Message()) << c.json;
      EXPECT_EQ(Texts(list), reference) << c.json;
    }
  }
  StringList untouched = {"kept"};
  EXPECT_FALSE(DecodeJSON(JsonValue(), &untouched));
  EXPECT_EQ(Texts(untouched), std::vector<std::string>{"kept"});
}

TEST(StringListTest, WritesTheSystemsJson) {
  EXPECT_EQ(*EncodeJSON(ToJSON(StringList{})), "[]");
  EXPECT_EQ(*EncodeJSON(ToJSON(StringList{"a", "", "<b>\"\n"})), R"(["a","","\u003cb\u003e\"\n"])");
}

}  // namespace
}  // namespace util
