// The engine fake answers every operation without a script, so route tests only script
// what they look at.
#include "support/fake_engine.h"

#include <gtest/gtest.h>

#include "kuv/api/errors.h"

namespace testsupport {
namespace {

using ::testing::Return;

TEST(FakeEngineTest, AnswersUnscriptedOperationsWithNotFoundAndEmptyLists) {
  // NiceMock silences the warnings about calls without an expectation, which are the whole point
  // of this test.
  testing::NiceMock<FakeEngine> engine;
  EXPECT_TRUE(util::Is(engine.ExtensionEnable("x"), kuv::ErrNotFound));
  EXPECT_TRUE(util::Is(engine.ExtensionGetState("x").error(), kuv::ErrNotFound));
  EXPECT_TRUE(util::Is(engine.ModuleInstallerFinish("x", std::nullopt).error(), kuv::ErrNotFound));
  EXPECT_TRUE(
      util::Is(engine.ExtensionInstallerCreatePath("/p", {}).error(), kuv::ErrNotImplemented));
  // List operations have no error to return here, so their unscripted answer is a default page.
  EXPECT_EQ(engine.ExtensionGetList(10, 0), kuv::Page<kuv::ExtensionState>{});
  EXPECT_FALSE(engine.Reload());
}

TEST(FakeEngineTest, ScriptedAnswersAndArgumentsAreChecked) {
  FakeEngine engine;
  kuv::ExtensionState state;
  state.id = "abc";
  // The arguments must match exactly, and WillOnce makes a second call a failure. The total of 3
  // differs from the one listed entry, so it has to come from the scripted page and not from the
  // length of the list.
  EXPECT_CALL(engine, ExtensionGetList(2, 1))
      .WillOnce(Return(kuv::Page<kuv::ExtensionState>{.list = {state}, .total = 3}));
  EXPECT_CALL(engine, ExtensionGetState("abc")).WillOnce(Return(state));

  const kuv::Page<kuv::ExtensionState> page = engine.ExtensionGetList(2, 1);
  EXPECT_EQ(page.total, 3);
  util::Result<kuv::ExtensionState> found = engine.ExtensionGetState("abc");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->id, "abc");
}

}  // namespace
}  // namespace testsupport
