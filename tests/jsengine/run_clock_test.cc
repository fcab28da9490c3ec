// The time a run of script has taken, as a watch on another thread sees it, and the stop
// for good of an isolate whose run went on too long.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include "jsengine/engine_fixture.h"
#include "support/wait_until.h"

namespace jsengine_test {
namespace {

using namespace std::chrono_literals;

bool Terminated(const util::Error& err) {
  const auto* exception = util::As<jsengine::Exception>(err);
  return exception != nullptr && exception->info().has_terminated;
}

class RunClockTest : public EngineTest {};

TEST_F(RunClockTest, NoRunTimeWhileNothingRuns) {
  EXPECT_EQ(iso_->CurrentRunTime(), 0ns);
  EXPECT_EQ(Eval("1 + 1"), "2");
  EXPECT_EQ(iso_->CurrentRunTime(), 0ns);
  EXPECT_FALSE(iso_->RunTimeLimitReached());
}

// The binding calls a host function makes belong to the run that called it: they must
// not restart the clock, or a loop that calls the host would never look long.
TEST_F(RunClockTest, ARunIsTimedFromItsOutermostEntry) {
  Install("ranLong", [&](const jsengine::FunctionCallbackInfo& info) {
    // A binding call of its own, nested in the script's run.
    auto value = jsengine::NewValueNull(info.Isolate());
    if (value.ok()) (*value)->Dispose();
    info.SetReturnBool(info.Isolate()->CurrentRunTime() >= 100ms);
  });
  EXPECT_EQ(Eval("var t = Date.now(); var seen = false;"
                 "while (!seen && Date.now() - t < 5000) seen = ranLong(); seen"),
            "true");
  EXPECT_EQ(iso_->CurrentRunTime(), 0ns);
}

TEST_F(RunClockTest, StopAtRunTimeLimitEndsTheRunAndEveryLaterOne) {
  auto spinning = std::async(std::launch::async, [&] { return Run("for (;;) {}"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return iso_->CurrentRunTime() > 20ms; }));
  iso_->StopAtRunTimeLimit(20ms);
  ASSERT_EQ(spinning.wait_for(5s), std::future_status::ready);
  const util::Result<jsengine::ValuePtr> stopped = spinning.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(Terminated(stopped.error())) << stopped.error().Message();
  // The stopped run says why, not only that it was terminated.
  EXPECT_EQ(stopped.error().Message(),
            "v8: failed to run script: execution terminated: the script ran longer than 20 ms "
            "without returning");
  EXPECT_TRUE(iso_->RunTimeLimitReached());
  EXPECT_FALSE(iso_->HeapLimitReached());
  EXPECT_EQ(iso_->CurrentRunTime(), 0ns);

  // As at the heap limit: new calls fail at once, as on a disposed isolate.
  EXPECT_EQ(Run("1").error().Message(), "v8: failed to compile script with origin: null pointer");
  iso_->StopAtRunTimeLimit(5s);  // a second stop changes nothing
  EXPECT_TRUE(iso_->RunTimeLimitReached());
}

// A watch that measured one run and stops it after that run ended and another began
// stops nothing: the stop compares the stamp it measured with the run now going on.
TEST_F(RunClockTest, AStopByTheStampOfAnEndedRunStopsNothing) {
  int64_t measured = 0;
  bool stopped_the_second = true;
  Install("measure", [&](const jsengine::FunctionCallbackInfo& info) {
    measured = info.Isolate()->CurrentRun().stamp;
  });
  Install("stopMeasured", [&](const jsengine::FunctionCallbackInfo& info) {
    stopped_the_second = info.Isolate()->StopRunStartedAt(measured, 10s);
  });
  EXPECT_EQ(Eval("measure(); 1"), "1");
  ASSERT_NE(measured, 0);
  EXPECT_EQ(Eval("stopMeasured(); 2"), "2") << "the second run goes on";
  EXPECT_FALSE(stopped_the_second);
  EXPECT_FALSE(iso_->RunTimeLimitReached());
  EXPECT_EQ(Eval("3"), "3");
}

// The run it measured, while it goes on, is stopped, and so is every later one: the mark
// the stop leaves outlasts the stopped run's end.
TEST_F(RunClockTest, AStopByTheStampOfTheRunGoingOnStopsItAndEveryLaterOne) {
  auto spinning = std::async(std::launch::async, [&] { return Run("for (;;) {}"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return iso_->CurrentRunTime() > 20ms; }));
  EXPECT_TRUE(iso_->StopRunStartedAt(iso_->CurrentRun().stamp, 10s));
  ASSERT_EQ(spinning.wait_for(5s), std::future_status::ready);
  const util::Result<jsengine::ValuePtr> stopped = spinning.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(Terminated(stopped.error())) << stopped.error().Message();
  EXPECT_TRUE(iso_->RunTimeLimitReached());
  EXPECT_EQ(iso_->CurrentRun().stamp, 0);
  EXPECT_FALSE(Run("1").ok());
}

}  // namespace
}  // namespace jsengine_test
