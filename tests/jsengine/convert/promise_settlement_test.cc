/*
 * Settles promises from native code and observes the result from script. SetUp lets a script call
 * pending(), which stores the resolver and returns its promise, and attaches handlers that write
 * to the global `outcome`. Each test then settles or fails to settle through resolver_ and reads
 * that variable with Outcome(), so "pending" means that no handler has run.
 */
#include "jsengine/convert/promise_settlement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "script_fixture.h"

namespace utilv8_test {
namespace {

using testing::StartsWith;
using util::JsonValue;

class PromiseSettlementTest : public ScriptTest {
 protected:
  // Installs "pending()", which returns the promise of a new resolver kept in resolver_,
  // and starts a script that records how that promise settles in `outcome`.
  void SetUp() override {
    ScriptTest::SetUp();
    // The callback uses ctx_ and writes resolver_, so the base SetUp has to come first and the
    // script that calls pending() after it.
    Install("pending", [this](jsengine::FunctionCallbackInfo& info) {
      auto resolver = jsengine::NewPromiseResolver(info.Isolate(), ctx_);
      ASSERT_TRUE(resolver.ok()) << resolver.error().Message();
      resolver_ = *resolver;
      info.SetReturnValue(resolver_);
    });
    Script(
        "var outcome = 'pending'; pending().then("
        "v => { outcome = typeof v + ' ' + JSON.stringify(v); }, "
        "e => { outcome = 'rejected ' + e; });");
    ASSERT_NE(resolver_, nullptr);
  }

  void TearDown() override {
    // The resolver goes before the base class releases the context and isolate. It can be null
    // when SetUp stopped early.
    if (resolver_) resolver_->Dispose();
    ScriptTest::TearDown();
  }

  std::string Outcome() { return Script("outcome")->AsString(); }

  jsengine::PromiseResolverPtr resolver_;
};

TEST_F(PromiseSettlementTest, ResolveUndefinedSettlesWithUndefined) {
  EXPECT_FALSE(utilv8::ResolveUndefined(resolver_, ctx_));
  EXPECT_EQ(Outcome(), "undefined undefined");
}

TEST_F(PromiseSettlementTest, ResolveAnyWithRawItemSettlesWithTheValueItDescribes) {
  // Settled from a thread of its own, as the tasks that answer script calls do.
  util::Error err;
  std::thread settler(
      [&] { err = utilv8::ResolveAny(resolver_, ctx_, JsonValue::Raw(R"({"a": [1, "<"]})")); });
  // The thread writes err by reference, so it must be joined before err is read.
  settler.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Outcome(), R"(object {"a":[1,"<"]})");
}

TEST_F(PromiseSettlementTest, ResolveAnyThatCannotConvertLeavesThePromisePending) {
  // Conversion comes before settlement: NaN fails to encode, the resolver is not used, and the
  // script's handlers do not run.
  util::Error err = utilv8::ResolveAny(resolver_, ctx_, JsonValue(std::nan("")));
  EXPECT_EQ(err.Message(),
            "failed to create result: failed to marshal native object to json: json: "
            "unsupported value: NaN");
  EXPECT_EQ(Outcome(), "pending");
}

TEST_F(PromiseSettlementTest, RefusedSettlementsFail) {
  resolver_->Dispose();
  EXPECT_EQ(utilv8::ResolveUndefined(resolver_, ctx_).Message(),
            "failed to resolve with undefined value");
  EXPECT_EQ(utilv8::ResolveAny(resolver_, ctx_, JsonValue(1)).Message(),
            "failed to resolve with native object");
  EXPECT_EQ(utilv8::ResolveAny(nullptr, ctx_, JsonValue(1)).Message(),
            "failed to resolve with native object");
  // Without a resolver, ResolveUndefined already fails while making the undefined value, so its
  // message differs from that of a disposed resolver. ResolveAny gives the same message for both.
  EXPECT_THAT(utilv8::ResolveUndefined(nullptr, ctx_).Message(),
              StartsWith("failed to create undefined value: "));
  EXPECT_EQ(Outcome(), "pending");
}

}  // namespace
}  // namespace utilv8_test
