/*
 * Drives ConvertEach with a callback per index that makes real engine values, and checks both ways
 * a pass can end. When items fail, the caller gets one error that joins the failures; when none
 * fails, it gets the values in index order and has to dispose them.
 */
#include "jsengine/convert/list_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script_fixture.h"

namespace utilv8_test {
namespace {

using ListRuleTest = ScriptTest;

// The conversion made real script values for items 0 and 2 and failed for 1 and 3: every
// item was attempted, and the values handed to the pass were disposed.
TEST_F(ListRuleTest, FailedPassAttemptsEveryItemAndDisposesWhatItMade) {
  std::vector<jsengine::ValuePtr> made;
  std::vector<size_t> attempted;
  auto result = utilv8::internal::ConvertEach<jsengine::ValuePtr>(
      4,
      [&](size_t i) -> util::Result<jsengine::ValuePtr> {
        attempted.push_back(i);
        if (i % 2 == 1) return util::Errorf("bad item {}", i);
        auto value = jsengine::NewValueJSON(iso_, ctx_, "[" + std::to_string(i) + "]");
        // Keeps a second handle on the value, so the test can still ask Disposed() after the
        // failed pass has returned only an error.
        if (value.ok()) made.push_back(*value);
        return value;
      },
      "convert ", "failed to convert things");

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(),
            "failed to convert things: [convert 1: bad item 1, convert 3: bad item 3]");
  EXPECT_EQ(attempted, (std::vector<size_t>{0, 1, 2, 3}));
  ASSERT_EQ(made.size(), 2u);
  for (const auto& value : made) EXPECT_TRUE(value->Disposed());
}

TEST_F(ListRuleTest, SuccessfulPassKeepsEveryValueInOrder) {
  // The items are 0, 10 and 20, so a swapped or skipped index would show up as a different text.
  auto result = utilv8::internal::ConvertEach<jsengine::ValuePtr>(
      3, [&](size_t i) { return jsengine::NewValueJSON(iso_, ctx_, std::to_string(i * 10)); }, "",
      "unused");
  ASSERT_TRUE(result.ok()) << result.error().Message();
  ASSERT_EQ(result->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE((*result)[i]->Disposed());
    EXPECT_EQ(Json((*result)[i]), std::to_string(i * 10));
    (*result)[i]->Dispose();
  }
}

}  // namespace
}  // namespace utilv8_test
