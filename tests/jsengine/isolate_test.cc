#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "jsengine/engine_access.h"
#include "jsengine/isolate_hold.h"
#include "jsengine/isolate_registry.h"

namespace jsengine_test {
namespace {

using namespace std::chrono_literals;

// Terminate from another thread stops an endless loop; Dispose then completes and every
// later call on the isolate fails cleanly.
TEST_F(EngineTest, TerminateFromAnotherThreadThenDispose) {
  std::atomic<bool> running{false};
  Install("started", [&](jsengine::FunctionCallbackInfo&) { running = true; });
  auto script =
      jsengine::NewScriptWithOrigin(iso_, ctx_, "started(); for (;;) {}", "loop.js", false);
  ASSERT_TRUE(script.ok());
  util::Result<jsengine::ValuePtr> result = util::NewError("not run");
  std::thread runner([&] { result = (*script)->Run(ctx_); });
  while (!running) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(iso_->TerminateExecution());
  runner.join();
  ASSERT_FALSE(result.ok());
  const auto* exception = util::As<jsengine::Exception>(result.error());
  ASSERT_NE(exception, nullptr);
  EXPECT_TRUE(exception->info().has_terminated);

  auto object = jsengine::NewObject(iso_, ctx_);
  ASSERT_TRUE(object.ok());
  auto value = Must(jsengine::NewValueString(iso_, "kept past disposal"));
  iso_->Dispose();
  EXPECT_FALSE(iso_->TerminateExecution());
  auto rerun = (*script)->Run(ctx_);
  ASSERT_FALSE(rerun.ok());
  EXPECT_EQ(rerun.error().Message(), "v8: failed to run script: null pointer");
  EXPECT_EQ(jsengine::NewContext(iso_).error().Message(),
            "v8: failed to create context: null pointer");
  EXPECT_EQ(iso_->ThrowError("x").error().Message(), "v8: failed to throw error: null pointer");
  EXPECT_EQ(
      jsengine::NewFunction(iso_, ctx_, [](jsengine::FunctionCallbackInfo&) {}).error().Message(),
      "v8: failed to create function: null pointer");
  EXPECT_EQ(value->AsString(), "");
  EXPECT_FALSE((*object)->SetProperty(ctx_, "a", value));
  // Releases after the isolate is gone do nothing.
  value->Dispose();
  (*object)->Dispose();
  (*script)->Dispose();
  iso_->Dispose();
}

// Dispose waits for the calls in flight on other threads.
TEST_F(EngineTest, DisposeWaitsForCallsInFlight) {
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  Install("slow", [&](jsengine::FunctionCallbackInfo&) {
    inside = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread caller([&] {
    auto value = Run("slow(); 1");
    EXPECT_TRUE(value.ok());
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  iso_->Dispose();
  EXPECT_TRUE(finished.load());
  caller.join();
}

// The shutdown order of a busy isolate seen from three threads: a disposer already
// waits for a call that is held in a host function when a stop request comes from
// elsewhere; the request must get through, not queue behind the disposer.
TEST_F(EngineTest, TerminateGetsPastAWaitingDisposer) {
  std::atomic<bool> running{false};
  std::atomic<bool> let_go{false};
  Install("hold", [&](jsengine::FunctionCallbackInfo&) {
    running = true;
    while (!let_go) std::this_thread::sleep_for(1ms);
  });
  auto script = jsengine::NewScriptWithOrigin(iso_, ctx_, "hold(); for (;;) {}", "loop.js", false);
  ASSERT_TRUE(script.ok());
  std::thread runner([&] { EXPECT_FALSE((*script)->Run(ctx_).ok()); });
  while (!running) std::this_thread::sleep_for(1ms);
  std::atomic<bool> disposed{false};
  std::thread disposer([&] {
    iso_->Dispose();
    disposed = true;
  });
  std::this_thread::sleep_for(20ms);  // the disposer waits for the held call
  EXPECT_FALSE(disposed.load());
  EXPECT_TRUE(iso_->TerminateExecution());
  let_go = true;
  runner.join();
  disposer.join();
  EXPECT_TRUE(disposed.load());
  (*script)->Dispose();
}

// A call that starts a script after the last stop request (a platform event after the
// extension stopped its scripts) must not hold disposal for ever: disposal stops what
// runs itself, as often as needed.
TEST_F(EngineTest, DisposeStopsAnEndlessScriptThatBeganAfterTheLastStop) {
  std::atomic<bool> running{false};
  Install("started", [&](jsengine::FunctionCallbackInfo&) { running = true; });
  EXPECT_TRUE(iso_->TerminateExecution());  // nothing runs yet
  auto script =
      jsengine::NewScriptWithOrigin(iso_, ctx_, "started(); for (;;) {}", "loop.js", false);
  ASSERT_TRUE(script.ok());
  util::Result<jsengine::ValuePtr> result = util::NewError("not run");
  std::thread runner([&] {
    // The pending stop request may end this first run: a later one is what matters.
    for (int i = 0; i < 3 && !running; ++i) result = (*script)->Run(ctx_);
  });
  while (!running) std::this_thread::sleep_for(1ms);
  auto disposed = std::async(std::launch::async, [&] { iso_->Dispose(); });
  if (disposed.wait_for(10s) != std::future_status::ready) {
    iso_->TerminateExecution();  // let the test end
    ADD_FAILURE() << "Dispose waits for an endless script";
  }
  disposed.wait();
  runner.join();
  ASSERT_FALSE(result.ok());
  const auto* exception = util::As<jsengine::Exception>(result.error());
  ASSERT_NE(exception, nullptr);
  EXPECT_TRUE(exception->info().has_terminated);
  (*script)->Dispose();
}

// While a disposal waits for a call in flight, new calls fail at once as on a disposed
// isolate instead of queueing behind it; the call in flight still finishes its own work.
TEST_F(EngineTest, NewCallsFailAtOnceWhileADisposalWaits) {
  std::atomic<bool> inside{false};
  std::atomic<bool> let_go{false};
  std::atomic<bool> nested_ok{false};
  Install("hold", [&](jsengine::FunctionCallbackInfo& info) {
    inside = true;
    while (!let_go) std::this_thread::sleep_for(1ms);
    // The call in flight may still use the isolate on its own thread.
    auto value = jsengine::NewValueString(info.Isolate(), "nested");
    nested_ok = value.ok();
    if (value.ok()) (*value)->Dispose();
  });
  std::thread caller([&] { static_cast<void>(Run("hold()")); });
  while (!inside) std::this_thread::sleep_for(1ms);
  auto disposed = std::async(std::launch::async, [&] { iso_->Dispose(); });

  // A call that got in before the disposal began is in flight too, and waits for the
  // held one; once the disposal has begun, a new call fails at once.
  std::vector<std::future<util::Result<jsengine::ValuePtr>>> probes;
  util::Error refused;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    probes.push_back(
        std::async(std::launch::async, [&] { return jsengine::NewValueString(iso_, "x"); }));
    if (probes.back().wait_for(200ms) != std::future_status::ready) continue;
    util::Result<jsengine::ValuePtr> value = probes.back().get();
    probes.pop_back();
    if (value.ok()) {
      (*value)->Dispose();
    } else {
      refused = value.error();
    }
  }
  EXPECT_EQ(refused.Message(), "v8: failed to create string value: null pointer");
  let_go = true;
  caller.join();
  for (auto& probe : probes) {
    util::Result<jsengine::ValuePtr> value = probe.get();
    if (value.ok()) (*value)->Dispose();
  }
  disposed.wait();
  EXPECT_TRUE(nested_ok.load());
}

// Work held on the isolate makes its own binding calls, keeps every other thread's out
// until it ends, and still runs once the isolate is gone (its calls failing then).
TEST_F(EngineTest, HeldWorkKeepsOtherThreadsOutUntilItEnds) {
  std::atomic<bool> inside{false};
  std::atomic<bool> let_go{false};
  auto held = std::async(std::launch::async, [&] {
    jsengine::WithIsolateHeld(iso_, [&] {
      auto value = jsengine::NewValueString(iso_, "inside");
      EXPECT_TRUE(value.ok());
      if (value.ok()) (*value)->Dispose();
      inside = true;
      while (!let_go) std::this_thread::sleep_for(1ms);
    });
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  auto other = std::async(std::launch::async, [&] {
    auto value = jsengine::NewValueString(iso_, "other");
    if (value.ok()) (*value)->Dispose();
    return value.ok();
  });
  EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
  let_go = true;
  held.wait();
  EXPECT_TRUE(other.get());

  iso_->Dispose();
  bool ran = false;
  jsengine::WithIsolateHeld(iso_, [&] {
    ran = true;
    EXPECT_FALSE(jsengine::NewValueString(iso_, "gone").ok());
  });
  EXPECT_TRUE(ran);
}

// Wrappers still alive when their isolate is disposed (a pending resolver, a kept
// function) free their cells when they are released, without touching the isolate.
TEST(IsolateDisposalTest, CellsReleasedAfterDisposalAreFreed) {
  const std::size_t before = jsengine::internal::LiveCellCount();
  for (int round = 0; round < 3; ++round) {
    auto iso = jsengine::NewIsolate();
    ASSERT_TRUE(iso.ok());
    auto ctx = jsengine::NewContext(*iso);
    ASSERT_TRUE(ctx.ok());
    auto resolver = jsengine::NewPromiseResolver(*iso, *ctx);
    ASSERT_TRUE(resolver.ok());
    auto text = jsengine::NewValueString(*iso, "kept");
    ASSERT_TRUE(text.ok());
    auto function = jsengine::NewFunction(*iso, *ctx, [](jsengine::FunctionCallbackInfo&) {});
    ASSERT_TRUE(function.ok());
    (*iso)->Dispose();
    (*resolver)->Dispose();
    text->reset();  // released by the wrapper's destructor
    (*function)->Dispose();
    (*ctx)->Dispose();
  }
  EXPECT_EQ(jsengine::internal::LiveCellCount(), before);
}

TEST(IsolateRegistryTest, DisposeUnregisters) {
  auto iso = jsengine::NewIsolate();
  ASSERT_TRUE(iso.ok());
  // The engine pointer is private; find the isolate through a host call instead.
  auto ctx = jsengine::NewContext(*iso);
  ASSERT_TRUE(ctx.ok());
  V8IsolatePtr engine_ptr = nullptr;
  {
    jsengine::IsolateReadLock lock(*iso);
    engine_ptr = lock.ptr();
  }
  EXPECT_EQ(jsengine::FindIsolate(engine_ptr), *iso);
  (*ctx)->Dispose();
  (*iso)->Dispose();
  EXPECT_EQ(jsengine::FindIsolate(engine_ptr), nullptr);
  (*iso)->Dispose();  // a second Dispose changes nothing
}

}  // namespace
}  // namespace jsengine_test
