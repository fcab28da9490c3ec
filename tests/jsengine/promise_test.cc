/*
 * Settles, from C++, promises that a script is waiting on, and checks what the script then sees. A
 * script calls pending(), the binding keeps the new resolver in resolver_, and the test resolves
 * or rejects it and reads back what the script's continuation wrote to a global variable. Another
 * call of pending() would replace resolver_, so a test calls it once, before it touches the
 * resolver.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine_fixture.h"

namespace jsengine_test {
namespace {

class PromiseTest : public EngineTest {
 protected:
  // Installs "pending()", which returns the promise of a new resolver kept in resolver_.
  void SetUp() override {
    EngineTest::SetUp();
    Install("pending", [this](jsengine::FunctionCallbackInfo& info) {
      auto resolver = jsengine::NewPromiseResolver(info.Isolate(), ctx_);
      // A failed ASSERT returns from this lambda only, so pending() would then return without a
      // promise and resolver_ would stay as it was.
      ASSERT_TRUE(resolver.ok()) << resolver.error().Message();
      resolver_ = *resolver;
      info.SetReturnValue(resolver_);
    });
  }

  void TearDown() override {
    // resolver_ is null when no script called pending(). In ReleasedArgumentsGiveFalse the
    // resolver is already disposed of, so this is a second Dispose.
    if (resolver_) resolver_->Dispose();
    EngineTest::TearDown();
  }

  jsengine::PromiseResolverPtr resolver_;
};

// Resolved from another thread as the outermost engine call: the await continuation runs
// before Resolve returns.
TEST_F(PromiseTest, ResolveFromAnotherThreadRunsAwaitBeforeReturning) {
  EXPECT_EQ(Eval("var seen = 'waiting'; (async () => { seen = 'got ' + (await pending()); })(); "
                 "seen"),
            R"("waiting")");
  ASSERT_TRUE(resolver_->IsPromise());
  std::string seen_after_resolve;
  std::thread settler([&] {
    auto value = jsengine::NewValueJSON(iso_, ctx_, "\"answer\"");
    ASSERT_TRUE(value.ok());
    EXPECT_TRUE(resolver_->Resolve(ctx_, *value));
    (*value)->Dispose();
    // The variable is read here, straight after Resolve and without running another script, since
    // a further run could itself give the continuation its turn and hide a late one.
    auto global = ctx_->Global();
    auto seen = (*global)->GetProperty(ctx_, "seen");
    seen_after_resolve = (*seen)->AsString();
  });
  // The join also makes it correct to read seen_after_resolve here without a lock.
  settler.join();
  EXPECT_EQ(seen_after_resolve, "got answer");
}

TEST_F(PromiseTest, RejectThrowsIntoAwaitAndLaterSettlementsChangeNothing) {
  Eval(
      "var outcome = 'none'; pending().then(v => { outcome = 'ok ' + v; }, "
      "e => { outcome = 'caught ' + e; });");
  auto reason = Must(jsengine::NewValueString(iso_, "bad"));
  EXPECT_TRUE(resolver_->Reject(ctx_, reason));
  auto late = Must(jsengine::NewValueString(iso_, "late"));
  // The return value is left unchecked; what counts is that outcome still holds the first
  // settlement.
  resolver_->Resolve(ctx_, late);
  EXPECT_EQ(Eval("outcome"), R"("caught bad")");
}

TEST_F(PromiseTest, ResolveWithPromiseFollowsIt) {
  Eval("var outcome = 'none'; pending().then(v => { outcome = v; });");
  auto inner = Must(Run("Promise.resolve('inner')"));
  // The handler must receive the string the inner promise holds, not the promise object itself.
  EXPECT_TRUE(resolver_->Resolve(ctx_, inner));
  EXPECT_EQ(Eval("outcome"), R"("inner")");
}

TEST_F(PromiseTest, ReleasedArgumentsGiveFalse) {
  Eval("pending()");
  auto value = Must(jsengine::NewValueString(iso_, "v"));
  value->Dispose();
  EXPECT_FALSE(resolver_->Resolve(ctx_, value));
  // One argument is released at a time: first the value with a live context, then the context with
  // a live value, and last the resolver with both live, so each false has a single cause.
  auto live = Must(jsengine::NewValueString(iso_, "v"));
  auto other = jsengine::NewContext(iso_);
  ASSERT_TRUE(other.ok());
  (*other)->Dispose();
  EXPECT_FALSE(resolver_->Resolve(*other, live));
  resolver_->Dispose();
  EXPECT_FALSE(resolver_->Resolve(ctx_, live));

  // This resolver wraps a null handle and was never disposed of, which is a different path to the
  // same answer.
  auto plain = std::make_shared<jsengine::PromiseResolver>(iso_, nullptr);
  EXPECT_FALSE(plain->Reject(ctx_, live));
}

}  // namespace
}  // namespace jsengine_test
