#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine_fixture.h"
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
// waits for the endless script when the stop request comes; the stop must get through.
TEST_F(EngineTest, TerminateGetsPastAWaitingDisposer) {
  std::atomic<bool> running{false};
  Install("started", [&](jsengine::FunctionCallbackInfo&) { running = true; });
  auto script =
      jsengine::NewScriptWithOrigin(iso_, ctx_, "started(); for (;;) {}", "loop.js", false);
  ASSERT_TRUE(script.ok());
  std::thread runner([&] { EXPECT_FALSE((*script)->Run(ctx_).ok()); });
  while (!running) std::this_thread::sleep_for(1ms);
  std::atomic<bool> disposed{false};
  std::thread disposer([&] {
    iso_->Dispose();
    disposed = true;
  });
  std::this_thread::sleep_for(20ms);  // the disposer queues behind the running script
  EXPECT_FALSE(disposed.load());
  EXPECT_TRUE(iso_->TerminateExecution());
  runner.join();
  disposer.join();
  EXPECT_TRUE(disposed.load());
  (*script)->Dispose();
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
