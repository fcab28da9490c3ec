/*
 * Checks that WaitUntil polls a condition until it holds or the time runs out, and reports which
 * happened.
 */
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntilTest, AsksOnceWhenTheConditionAlreadyHolds) {
  int calls = 0;
  // A zero timeout still allows the first check.
  EXPECT_TRUE(WaitUntil([&] { return ++calls > 0; }, 0ms));
  EXPECT_EQ(calls, 1);
}

TEST(WaitUntilTest, SeesWhatAnotherThreadSets) {
  std::atomic<bool> set{false};
  // Declared after set, so the jthread joins before the flag it writes goes away.
  std::jthread setter([&] {
    std::this_thread::sleep_for(20ms);
    set = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return set.load(); }));
}

TEST(WaitUntilTest, GivesUpAfterTheTimeoutHavingAskedAgain) {
  int calls = 0;
  EXPECT_FALSE(WaitUntil(
      [&] {
        ++calls;
        return false;
      },
      30ms, 1ms));
  EXPECT_GT(calls, 1);
}

}  // namespace
}  // namespace testsupport
