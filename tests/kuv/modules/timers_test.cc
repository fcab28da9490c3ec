/*
 * Runs timer calls as script code and checks what the script, the log and the module's C++
 * instance show afterwards. Each test first loads the module, which puts the timer functions on
 * the script's global object, then evaluates script text that leaves its results in global
 * variables for later evaluations to read. Callbacks run outside the evaluation that set them up,
 * so expected events are polled for with a time limit, while the absence of an event is checked
 * after a fixed sleep. Tests that count live timers or change limits keep the instance itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "kuv/modules/builtin_timers_mod.h"
#include "kuv/modules/timer_queue.h"
#include "module_fixture.h"

namespace kuv {
namespace {

using testing::HasSubstr;

class TimersModuleTest : public BuiltinModuleTest {
 protected:
  // The cast yields null if the loaded instance is of another type, so callers that use the result
  // rely on the load having succeeded.
  std::shared_ptr<ModuleTimersInstance> LoadTimers(const TestScript& script) {
    return std::dynamic_pointer_cast<ModuleTimersInstance>(Load(script, "timers"));
  }
  std::shared_ptr<ModuleTimersInstance> LoadTimers() { return LoadTimers(script_); }

  // Keeps the script busy on the engine for `ms` and then runs `then`, in one run: a
  // timer that falls due meanwhile waits for the script.
  std::string BusyThen(int ms, const std::string& then) {
    // The outer braces give `until` a block of its own, so the helper can run repeatedly in one
    // script without redeclaring a constant.
    return Eval("{ const until = Date.now() + " + std::to_string(ms) +
                "; while (Date.now() < until) {} " + then + " }");
  }
};

TEST_F(TimersModuleTest, IdsCountPerScriptAcrossBothKinds) {
  LoadTimers();
  const TestScript other = NewScript("other");
  LoadTimers(other);
  // The interval takes 2 between the two timeouts, which shows one counter serving both kinds; the
  // other script below starts again at 1.
  EXPECT_EQ(Eval("[setTimeout(() => {}, 100000), setInterval(() => {}, 100000), "
                 "setTimeout(() => {}, 100000)]"),
            "[1,2,3]");
  EXPECT_EQ(Eval(other, "setInterval(() => {}, 100000)"), "1");
  EXPECT_EQ(Eval("Object.keys(globalThis).filter(k => /Timeout|Interval/.test(k))"),
            R"(["setInterval","setTimeout","clearInterval","clearTimeout"])");
}

TEST_F(TimersModuleTest, TimeoutsRunOnceWithTheirArgumentsAfterTheirDelay) {
  LoadTimers();
  Eval(
      "var calls = []; var started = Date.now(); var late = {};"
      "setTimeout(() => calls.push('default'));"
      "setTimeout(() => calls.push('zero'), 0);"
      "setTimeout(() => calls.push('negative'), -5);"
      "setTimeout(() => calls.push('nan'), NaN);"
      "setTimeout(function (a, b) { late.args = [a, b, this === globalThis];"
      "  late.after = Date.now() - started; }, 30, 'x', {y: 1});");
  // Sorting a copy leaves `calls` untouched and keeps the check independent of the order in which
  // the four timers fire.
  EXPECT_EQ(WaitForEval("calls.slice().sort()", R"(["default","nan","negative","zero"])"),
            R"(["default","nan","negative","zero"])");
  EXPECT_EQ(WaitForEval("late.args", R"(["x",{"y":1},true])"), R"(["x",{"y":1},true])");
  // `started` is read before the timer is set, so 30 ms is a firm lower bound; no upper bound is
  // checked, as a loaded machine may be late.
  EXPECT_EQ(Eval("late.after >= 30"), "true");
  // Each ran once, and every ended timer is forgotten.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Eval("calls.length"), "4");
  auto timers = std::dynamic_pointer_cast<ModuleTimersInstance>(loaded_.front());
  EXPECT_TRUE(WaitUntil([&] { return timers->RunningTimers() == 0; }));
}

TEST_F(TimersModuleTest, IntervalsRepeatWithTheSameArgumentsUntilCleared) {
  LoadTimers();
  Eval(
      "var seen = []; var id = setInterval((a, b) => { seen.push([a, b]);"
      "  if (seen.length === 3) clearInterval(id); }, 5, 1, 'two');");
  EXPECT_EQ(WaitForEval("seen", R"([[1,"two"],[1,"two"],[1,"two"]])"),
            R"([[1,"two"],[1,"two"],[1,"two"]])");
  // Ten more periods of 5 ms would show up here if clearing an interval from inside its own
  // callback did not stop it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Eval("seen.length"), "3");
}

// The last call clears `t` a second time, so an id that has already been cleared must be as
// harmless as 12345, which was never given out.
TEST_F(TimersModuleTest, EitherClearStopsEitherKindAndUnknownIdsAreIgnored) {
  auto timers = LoadTimers();
  Eval(
      "var fired = []; var t = setTimeout(() => fired.push('timeout'), 30);"
      "var i = setInterval(() => fired.push('interval'), 30);"
      "clearInterval(t); clearTimeout(i); clearTimeout(12345); clearInterval(t);");
  EXPECT_TRUE(WaitUntil([&] { return timers->RunningTimers() == 0; }));
  // The wait is well past the 30 ms delay, so a timer that survived its clear would have fired by
  // now.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Eval("fired"), "[]");
}

TEST_F(TimersModuleTest, ClearedTimerNeverFiresEvenWhenAlreadyDue) {
  auto timers = LoadTimers();
  // Both timers fall due while the script is busy; the script then clears them before
  // it lets go of the engine, so their wake-ups find them stopped.
  Eval(
      "var fired = []; var t = setTimeout(() => fired.push('timeout'), 1);"
      "var i = setInterval(() => fired.push('interval'), 1);");
  BusyThen(100, "clearTimeout(t); clearInterval(i);");
  EXPECT_TRUE(WaitUntil([&] { return timers->RunningTimers() == 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Eval("fired"), "[]");
}

TEST_F(TimersModuleTest, BadArgumentsThrowWithoutUsingAnId) {
  LoadTimers();
  struct Case {
    const char* call;
    const char* message;
  };
  const Case cases[] = {
      {"setTimeout()", "ext/timers: setTimeout: missing callback"},
      {"setInterval('code')", "ext/timers: setInterval: callback is not a function"},
      {"setTimeout(() => {}, '10')", "ext/timers: setTimeout: delay is not a number"},
      // With both wrong, the delay is reported.
      {"setInterval('code', '10')", "ext/timers: setInterval: delay is not a number"},
      {"clearTimeout()", "ext/timers: clearTimeout: not enough arguments"},
      {"clearInterval(1, 2)", "ext/timers: clearInterval: too many arguments"},
      {"clearTimeout('1')", "ext/timers: clearTimeout: id is not a number"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(std::string("try { ") + c.call + "; 'no throw' } catch (e) { e.message }"),
              std::string("\"") + c.message + "\"")
        << c.call;
    // The thrown message must also reach the log, exactly once per failed call.
    EXPECT_EQ(LogCount(std::string("ERROR ") + c.message + "\n"), 1u) << Log();
  }
  // Had any refused call above taken an id, this first successful timer would not get 1.
  EXPECT_EQ(Eval("setTimeout(() => {}, 100000)"), "1");
}

TEST_F(TimersModuleTest, FailingCallbackIsLoggedEachTimeAndTheIntervalGoesOn) {
  LoadTimers();
  Eval("var runs = 0; setInterval(() => { runs++; throw new Error('boom ' + runs); }, 2);");
  EXPECT_EQ(WaitForEval("runs >= 3", "true"), "true");
  EXPECT_TRUE(WaitForLog("ERROR ext/timers: setInterval: "));
  // `runs` goes up before the throw, so the log may trail the counter; two entries are enough to
  // show that failures are logged repeatedly.
  EXPECT_GE(LogCount("Uncaught Error: boom"), 2u) << Log();
}

// 9223372036855 ms is 9223372036855000000 ns, just above the signed 64-bit maximum of
// 9223372036854775807. The last literal becomes 2^63 as a script number, so it does not fit a
// signed 64-bit integer even before conversion to nanoseconds.
TEST_F(TimersModuleTest, HugeDelaysSaturateInsteadOfFiringAtOnce) {
  auto timers = LoadTimers();
  Eval(
      "var fired = [];"
      "for (const delay of [Infinity, 1e300, 9223372036855, 9223372036854775807])"
      "  setTimeout(() => fired.push(delay), delay);");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(Eval("fired"), "[]");
  EXPECT_EQ(timers->RunningTimers(), 4u);
  using Clock = std::chrono::steady_clock;
  // Adding the longest duration to the current time would overflow the clock's range, so the
  // deadline is clamped to the last time point; a negative delay below gives `now` itself.
  EXPECT_EQ(TimerQueue::Deadline(Clock::now(), std::chrono::nanoseconds::max()),
            Clock::time_point::max());
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(TimerQueue::Deadline(now, -5ms), now);
  EXPECT_EQ(TimerQueue::Deadline(now, 5ms), now + 5ms);
}

TEST_F(TimersModuleTest, IdsWrapAtTheEndOfTheirRangeAndSkipIdsInUse) {
  auto timers = LoadTimers();
  EXPECT_EQ(Eval("setInterval(() => {}, 100000)"), "1");
  // Counting on from 4294967294 gives 4294967295, then wraps to 0; 1 still belongs to the
  // interval, so the third timer gets 2.
  timers->SetLastTimerIdForTesting(4294967294u);
  EXPECT_EQ(Eval("[setTimeout(() => {}, 100000), setTimeout(() => {}, 100000), "
                 "setTimeout(() => {}, 100000)]"),
            "[4294967295,0,2]");
  // Ids are read as unsigned 32-bit numbers: -1 names the last one.
  Eval("clearTimeout(-1); clearTimeout(0);");
  // Of ids 1, 4294967295, 0 and 2, the two clears end 4294967295 and 0, leaving two timers.
  EXPECT_TRUE(WaitUntil([&] { return timers->RunningTimers() == 2; }));
}

TEST_F(TimersModuleTest, RunningTimersAreBoundedPerScript) {
  auto timers = LoadTimers();
  timers->SetMaxTimersForTesting(3);
  EXPECT_EQ(Eval("var ids = [1, 2, 3].map(() => setInterval(() => {}, 100000)); ids"), "[1,2,3]");
  EXPECT_EQ(Eval("try { setTimeout(() => {}, 0); 'no throw' } catch (e) { e.message }"),
            R"("ext/timers: setTimeout: too many running timers")");
  // Ended and cleared timers make room again.
  Eval("clearInterval(ids[0]);");
  // Id 4 follows directly on 3, so the call refused at the limit used up no id.
  EXPECT_EQ(Eval("setTimeout(() => {}, 100000)"), "4");
}

TEST_F(TimersModuleTest, UnloadRemovesTheGlobalsAndStopsEveryTimer) {
  auto timers = LoadTimers();
  Eval("var runs = 0; setInterval(() => runs++, 2); setTimeout(() => runs += 1000, 50);");
  EXPECT_EQ(WaitForEval("runs > 0", "true"), "true");
  Unload(timers);
  EXPECT_EQ(Eval("[typeof setTimeout, typeof setInterval, typeof clearTimeout, "
                 "typeof clearInterval]"),
            R"(["undefined","undefined","undefined","undefined"])");
  EXPECT_EQ(timers->RunningTimers(), 0u);
  // A callback whose wait had already ended may still run once.
  std::this_thread::sleep_for(20ms);
  // The first sleep lets a callback already under way finish before the baseline is taken; any
  // later change to `runs` means a timer outlived the unload.
  const std::string after = Eval("runs");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Eval("runs"), after);
}

TEST_F(TimersModuleTest, PlatformCallsTheGlobalFunctions) {
  LoadTimers();
  Eval("var fired = false; var id = setTimeout(() => { fired = true; }, 100000);");
  struct Case {
    const char* request;
    const char* answer;
  };
  // The first parameter names the script and the rest become the function's arguments: `["ext",1]`
  // clears id 1, the timeout set above, while `["ext"]` calls with none.
  const Case cases[] = {
      {R"({"method":"clearTimeout","params":["ext",1],"id":"a"})", R"({"result":null,"id":"a"})"},
      {R"({"method":"setTimeout","params":["ext"],"id":"b"})",
       R"({"error":{"code":2,"message":"failed to call: )"},
      {R"({"method":"setInterval","params":["ext",1,2],"id":"c"})",
       R"({"error":{"code":2,"message":"failed to call: )"},
      {R"({"method":"clearInterval","params":["ext"],"id":"d"})",
       R"({"error":{"code":2,"message":"failed to call: )"},
  };
  for (const Case& c : cases) {
    client_->SendText(c.request);
    const auto answer = client_->WaitForMessage(5s);
    ASSERT_TRUE(answer) << c.request;
    // Only the start is compared, so the failure text after the prefix stays open; the reasons are
    // looked for in the log instead.
    EXPECT_THAT(*answer, testing::StartsWith(c.answer)) << c.request;
  }
  EXPECT_THAT(Log(), HasSubstr("setTimeout: missing callback"));
  EXPECT_THAT(Log(), HasSubstr("setInterval: callback is not a function"));
  auto timers = std::dynamic_pointer_cast<ModuleTimersInstance>(loaded_.front());
  // Reaching zero shows both that the remote clear ended the timeout and that the failed calls
  // left no timer running.
  EXPECT_TRUE(WaitUntil([&] { return timers->RunningTimers() == 0; }));
}

}  // namespace
}  // namespace kuv
