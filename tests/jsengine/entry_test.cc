// The way into an isolate while another thread's script is stuck in it where no stop
// reaches (a host call that waits stands for an engine builtin that never looks at a
// stop): nobody takes the engine's locker behind such a run, so every call and every
// release can give up once a stop closes the isolate.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine_fixture.h"
#include "jsengine/isolate.h"
#include "support/held_gate.h"

namespace jsengine_test {
namespace {

using namespace std::chrono_literals;

// A release that needs the engine (the value is not in use) and a call, both from threads
// other than the stuck one, wait for it only until the stop; the stuck run ends when it
// returns.
TEST_F(EngineTest, CallsAndReleasesBehindAStuckRunGiveUpAtItsStop) {
  testsupport::HeldGate gate(5s);
  Install("hold", [&](jsengine::FunctionCallbackInfo&) { gate.Hold(); });
  jsengine::ValuePtr kept = Must(jsengine::NewValueString(iso_, "kept"));
  auto stuck = std::async(std::launch::async, [&] { return Run("hold(); for (;;) {}"); });
  gate.WaitHeld();

  auto release = std::async(std::launch::async, [&] { kept->Dispose(); });
  auto call =
      std::async(std::launch::async, [&] { return jsengine::NewValueString(iso_, "later").ok(); });
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
  iso_->StopAtRunTimeLimit(1ms);
  EXPECT_EQ(release.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(call.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(call.get());

  gate.Open();
  const util::Result<jsengine::ValuePtr> ran = stuck.get();
  EXPECT_FALSE(ran.ok()) << "the stop ends the run once it is back in the script";
  release.get();
}

// A thread that has passed the isolate's entry keeps another thread's run out until it
// leaves: a run that would begin between the entry and the engine's locker, and get
// stuck there, never holds up the thread that was first.
TEST_F(EngineTest, AnEntryKeepsOtherThreadsRunsOutUntilItIsLeft) {
  testsupport::HeldGate gate(3s);
  Install("hold", [&](jsengine::FunctionCallbackInfo&) { gate.Hold(); });
  std::future<util::Result<jsengine::ValuePtr>> other;
  {
    const jsengine::IsolateReadLock entered(iso_);
    ASSERT_NE(entered.ptr(), nullptr);
    other = std::async(std::launch::async, [&] { return Run("hold(); 'went on'"); });
    // Were it let in, the other run would be stuck in its host call by now.
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    util::Result<jsengine::ValuePtr> value = jsengine::NewValueString(iso_, "first");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_TRUE(value.ok()) << value.error().Message();
    (*value)->Dispose();
  }
  gate.WaitHeld();
  gate.Open();
  const util::Result<jsengine::ValuePtr> ran = other.get();
  ASSERT_TRUE(ran.ok()) << ran.error().Message();
  EXPECT_EQ((*ran)->AsString(), "went on");
  (*ran)->Dispose();
}

}  // namespace
}  // namespace jsengine_test
