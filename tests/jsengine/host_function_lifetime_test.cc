// When a host function's callback (and everything it captured) is destroyed: at once
// when nothing runs it, else when the last call in flight returns, and never while a call
// still uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "jsengine/host_function_record.h"
#include "jsengine/isolate.h"

namespace jsengine_test {
namespace {

using jsengine::FunctionCallbackInfo;

// Something a callback captures; the test watches its lifetime through a weak_ptr.
struct Capture {
  int uses = 0;
};

TEST_F(EngineTest, DisposeDropsCapturesAtOnceWhenIdle) {
  auto capture = std::make_shared<Capture>();
  std::weak_ptr<Capture> watch = capture;
  auto fn = Install(
      "idle", [capture](FunctionCallbackInfo& info) { info.SetReturnInt32(++capture->uses); });
  capture.reset();
  EXPECT_EQ(Eval("var keptIdle = idle; keptIdle()"), "1");
  EXPECT_FALSE(watch.expired());
  fn->Dispose();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(Eval("keptIdle()"), "undefined");
  fn->Dispose();  // a second release changes nothing
}

// The innermost of several nested calls of one host function disposes it: the outer
// calls go on with their captures intact, which are destroyed when the outermost returns.
TEST_F(EngineTest, DisposeInsideNestedCallsDefersToTheOutermost) {
  auto capture = std::make_shared<Capture>();
  std::weak_ptr<Capture> watch = capture;
  jsengine::FunctionPtr self;
  bool alive_after_inner_dispose = true;
  auto recurse = Must(Run("(function(n) { return nest(n); })"));
  auto recurse_fn = recurse->CastToFunction();
  ASSERT_TRUE(recurse_fn.ok());
  self = Install("nest", [&, capture](FunctionCallbackInfo& info) {
    ++capture->uses;
    auto depth_value = info.Get(0);
    ASSERT_TRUE(depth_value.ok());
    const int64_t depth = (*depth_value)->AsInteger(ctx_);
    if (depth == 0) {
      self->Dispose();
    } else {
      auto next = Must(jsengine::NewValueString(info.Isolate(), std::to_string(depth - 1)));
      auto global = ctx_->Global();
      ASSERT_TRUE(global.ok());
      auto inner = (*recurse_fn)->Call(ctx_, *global, {next});
      ASSERT_TRUE(inner.ok()) << inner.error().Message();
    }
    // Every frame, the outer ones after the inner dispose included, still has its capture.
    alive_after_inner_dispose = alive_after_inner_dispose && !watch.expired();
    info.SetReturnValue(*depth_value);
  });
  capture.reset();
  EXPECT_EQ(Eval("nest(3)"), "3");
  EXPECT_TRUE(alive_after_inner_dispose);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(Eval("nest(3)"), "undefined");
}

// One host function disposes another, which is not running, from inside its callback:
// the other's later calls in the same script yield undefined, and its captures go when
// the script run returns rather than staying until the isolate is disposed. Each
// callback sees its own id.
TEST_F(EngineTest, DisposeOfAnotherFunctionInsideACallbackReclaimsAfterTheRun) {
  auto capture = std::make_shared<Capture>();
  std::weak_ptr<Capture> watch = capture;
  std::vector<int64_t> ids;
  auto victim = Install("victim", [capture, &ids](FunctionCallbackInfo& info) {
    ids.push_back(info.Data());
    info.SetReturnInt32(++capture->uses);
  });
  capture.reset();
  Install("killer", [&](FunctionCallbackInfo& info) {
    ids.push_back(info.Data());
    victim->Dispose();
  });
  EXPECT_EQ(Eval("[victim(), killer(), victim()]"), "[1,null,null]");
  EXPECT_TRUE(watch.expired());
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_GT(ids[0], 0);
  EXPECT_GT(ids[1], ids[0]);
}

// Another thread disposes a host function while the host's own Call of it is in flight,
// and that call waits for the release: the release must not wait for the call. The call
// keeps its capture until it returns.
TEST_F(EngineTest, DisposeDuringTheHostsOwnCallDoesNotWaitForIt) {
  auto capture = std::make_shared<Capture>();
  std::weak_ptr<Capture> watch = capture;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool disposed = false;
  bool alive_after_dispose = false;
  auto fn = Install("awaited", [&, capture](FunctionCallbackInfo& info) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    // Bounded, so that a release that waits for this call fails the test instead of
    // hanging it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return disposed; }));
    alive_after_dispose = !watch.expired() && capture->uses == 0;
    info.SetReturnInt32(5);
  });
  capture.reset();
  std::thread releaser([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
    lock.unlock();
    fn->Dispose();
    lock.lock();
    disposed = true;
    cv.notify_all();
  });
  auto global = ctx_->Global();
  ASSERT_TRUE(global.ok());
  auto result = fn->Call(ctx_, *global, {});
  releaser.join();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ((*result)->AsInteger(ctx_), 5);
  EXPECT_TRUE(alive_after_dispose);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(Eval("awaited()"), "undefined");
}

// A record goes once the engine has freed its function, and only then: while the host
// or a script still holds the function, calls of it read the record.
TEST_F(EngineTest, RecordsGoOnceTheEngineFreesTheirFunctions) {
  using jsengine::internal::CollectGarbageEverywhere;
  using jsengine::internal::LiveHostFunctionRecordCount;
  CollectGarbageEverywhere();
  const std::size_t before = LiveHostFunctionRecordCount();
  constexpr int kUnreachable = 100;
  for (int i = 0; i < kUnreachable; ++i) {
    auto fn = jsengine::NewFunction(iso_, ctx_, [](FunctionCallbackInfo&) {});
    ASSERT_TRUE(fn.ok());
    (*fn)->Dispose();
  }
  auto kept = Install("kept", [](FunctionCallbackInfo& info) { info.SetReturnInt32(1); });
  auto alive = Install("alive", [](FunctionCallbackInfo& info) { info.SetReturnInt32(2); });
  EXPECT_EQ(Eval("var keep = kept; delete globalThis.kept; keep()"), "1");
  kept->Dispose();

  CollectGarbageEverywhere();
  // Left: the function a script keeps after the host let it go, and the one the host holds.
  EXPECT_EQ(LiveHostFunctionRecordCount(), before + 2);
  EXPECT_EQ(Eval("keep()"), "undefined");
  EXPECT_EQ(Eval("alive()"), "2");

  EXPECT_EQ(Eval("keep = undefined; delete globalThis.alive"), "true");
  CollectGarbageEverywhere();
  EXPECT_EQ(LiveHostFunctionRecordCount(), before + 1);
  alive->Dispose();
  CollectGarbageEverywhere();
  EXPECT_EQ(LiveHostFunctionRecordCount(), before);
}

// A Function that outlives its isolate: the isolate's disposal frees the callback, and
// the late release of the wrapper touches nothing.
TEST(HostFunctionLifetimeTest, FunctionReleasedAfterItsIsolate) {
  auto iso = jsengine::NewIsolate();
  ASSERT_TRUE(iso.ok());
  auto ctx = jsengine::NewContext(*iso);
  ASSERT_TRUE(ctx.ok());
  auto capture = std::make_shared<Capture>();
  std::weak_ptr<Capture> watch = capture;
  auto made = jsengine::NewFunction(*iso, *ctx, [capture](FunctionCallbackInfo&) {});
  ASSERT_TRUE(made.ok());
  jsengine::FunctionPtr fn = *made;
  made = util::NewError("moved");
  capture.reset();
  (*ctx)->Dispose();
  (*iso)->Dispose();
  EXPECT_TRUE(watch.expired());
  fn->Dispose();
  fn.reset();
}

// One thread calls a host function in a loop while another disposes it: every call gets
// either the callback's result or undefined, and the captures go exactly once.
TEST_F(EngineTest, DisposeRacingScriptCallsFromAnotherThread) {
  for (int round = 0; round < 20; ++round) {
    auto capture = std::make_shared<Capture>();
    std::weak_ptr<Capture> watch = capture;
    auto fn = Install("racy", [capture](FunctionCallbackInfo& info) {
      info.SetReturnInt32(++capture->uses > 0 ? 1 : 0);
    });
    capture.reset();
    std::atomic<bool> started{false};
    std::thread disposer([&] {
      while (!started.load()) std::this_thread::yield();
      fn->Dispose();
    });
    std::string outcome;
    std::string unexpected;
    started.store(true);
    for (int i = 0; i < 50 && outcome != "undefined"; ++i) {
      outcome = Eval(
          "(() => { let s = 0; for (let i = 0; i < 200; i++) s += racy() === 1 ? 0 : 1; "
          "return s === 0 ? 1 : (s === 200 ? undefined : 'mixed'); })()");
      if (outcome != "1" && outcome != "undefined" && outcome != R"("mixed")") unexpected = outcome;
    }
    disposer.join();
    EXPECT_EQ(unexpected, "");
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(Eval("racy()"), "undefined");
  }
}

}  // namespace
}  // namespace jsengine_test
