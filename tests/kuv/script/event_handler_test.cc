/*
 * Checks an event object from both of its sides: the script adds, removes and queries listeners
 * through `kuv.tabs.onCreated`, while the native handler or a websocket message from the platform
 * sets off the dispatch. What the listeners saw is read back from the script's `calls` array, what
 * went out is read from the client's messages, and failures are also looked for in the log. Taking
 * the calls empties the array, so each such expectation covers just what happened since the
 * previous one.
 */
#include "kuv/script/event_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_context_fixture.h"

namespace kuv {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

class EventHandlerTest : public ModuleContextTest {
 protected:
  void SetUp() override {
    ModuleContextTest::SetUp();
    InstallTabs(script_, {}, {"onCreated"});
    ASSERT_EQ(handlers_.size(), 1u);
    // The size check comes first so that the last handler is surely the one just installed; a
    // fatal failure here also keeps the test body from running with a null handler.
    on_created_ = handlers_.back();
    // Listeners record their name and arguments in `calls`.
    Eval(
        "var calls = [];"
        "function listener(name) { return function (...args) {"
        "  calls.push(args.length ? [name, ...args] : name); }; }"
        "var A = listener('A'), B = listener('B'), C = listener('C'), D = listener('D');");
  }

  // The calls recorded since the last look.
  std::string TakeCalls() { return Eval("calls.splice(0)"); }

  std::shared_ptr<EventHandler> on_created_;
};

TEST_F(EventHandlerTest, ListenerArgumentErrorsAreThrownAndLoggedWithTheCallsName) {
  Eval("var onCreated = kuv.tabs.onCreated; onCreated.addListener(A);");
  struct Case {
    const char* args;
    const char* cause;
  };
  const Case cases[] = {
      {"", "missing listener"},
      {"A, B", "too many arguments"},
      {"1", "listener is not a function"},
  };
  // The checks come to nine combinations, each with a text of its own, so every one can expect
  // exactly one log line.
  for (const char* call : {"addListener", "removeListener", "hasListener"}) {
    for (const Case& c : cases) {
      const std::string text = std::string("ext/tabs: kuv.tabs.onCreated.") + call +
                               ": failed to get listener: " + c.cause;
      // Returning the message from a wrapper lets a call that fails to throw show up as 'no
      // error'. The result comes back as JSON text, hence the quoting.
      EXPECT_EQ(Eval(std::string("(() => { try { onCreated.") + call + "(" + c.args +
                     "); return 'no error'; } catch (e) { return e.message; } })()"),
                util::Quote(text));
      EXPECT_EQ(LogCount("ERROR " + text + "\n"), 1u) << Log();
    }
  }
  // The list is as it was: A alone.
  EXPECT_TRUE(on_created_->Invoke({}).ok());
  // A call without arguments is recorded as the bare name, so this is one call of A and not a
  // nested array.
  EXPECT_EQ(TakeCalls(), R"(["A"])");
}

TEST_F(EventHandlerTest, ListenersCountByIdentityAndEntry) {
  Eval(
      "var e = kuv.tabs.onCreated; var same = function () {};"
      "var results = [e.addListener(A), e.addListener(A), e.addListener(B)];");
  EXPECT_TRUE(on_created_->Invoke({}).ok());
  // Adding A twice makes two entries, and both are called, in the order of adding.
  EXPECT_EQ(TakeCalls(), R"(["A","A","B"])");

  // The first removal of A takes one of its two entries, so A is still found; the second takes the
  // last. Removing C, which was never added, is no error. A new function with the same source as
  // `same` is not found, as identity decides. Undefined is mapped to a string because JSON would
  // turn it into null inside an array.
  const std::string checks = Eval(
      "[e.removeListener(A), e.hasListener(A), e.removeListener(A), e.hasListener(A),"
      " e.removeListener(C), e.hasListener(B), e.hasListener(function () {}),"
      " e.addListener(same), e.hasListener(same), e.hasListener(function () {})]"
      ".map(v => v === undefined ? 'undefined' : v)");
  EXPECT_EQ(
      checks,
      R"(["undefined",true,"undefined",false,"undefined",true,false,"undefined",true,false])");
  EXPECT_TRUE(on_created_->Invoke({}).ok());
  // `same` is still registered and runs too, but records nothing.
  EXPECT_EQ(TakeCalls(), R"(["B"])");
}

TEST_F(EventHandlerTest, ADispatchCallsTheListenersItBeganWithOnceEach) {
  Eval(
      "var e = kuv.tabs.onCreated;"
      "var selfRemoving = function () { calls.push('A'); e.removeListener(selfRemoving); };"
      "var adding = function () { calls.push('B'); e.addListener(D); e.removeListener(C); };"
      "e.addListener(selfRemoving); e.addListener(adding); e.addListener(C);");
  EXPECT_TRUE(on_created_->Invoke({}).ok());
  // C is still called although B's listener removed it during this dispatch, and D, added during
  // it, has to wait for the next.
  EXPECT_EQ(TakeCalls(), R"(["A","B","C"])");
  Eval("e.removeListener(adding)");
  EXPECT_TRUE(on_created_->Invoke({}).ok());
  // The first listener removed itself, C was removed and `adding` has just gone, which leaves D,
  // added once because `adding` ran once.
  EXPECT_EQ(TakeCalls(), R"(["D"])");
}

TEST_F(EventHandlerTest, PlatformDispatchPassesItsParamsAndAnswersOnlyFailures) {
  Eval(
      "var e = kuv.tabs.onCreated;"
      "var thrower = function () { throw new Error('first ' + arguments.length); };"
      "e.addListener(A); e.addListener(thrower); e.addListener(B);");
  client_->SendText(
      R"({"method":"kuv.tabs.onCreated.dispatch","params":["ext",{"id":1,"n":1e2},"x"],"id":"d1"})");
  // Waiting for the answer also orders the test: the calls are taken below without polling, so
  // every listener must have run by the time it arrives.
  const std::optional<std::string> answer = client_->WaitForMessage(5s);
  ASSERT_TRUE(answer);
  auto parsed = util::ParseJSON(*answer);
  ASSERT_TRUE(parsed.ok()) << *answer;
  EXPECT_EQ(parsed->Find("id")->AsString(), "d1");
  ASSERT_TRUE(parsed->Find("error")) << *answer;
  EXPECT_EQ(parsed->Find("error")->Find("code")->AsDouble(), 2) << *answer;
  // The 2 is the listener's argument count: the receiver "ext" is stripped and the object and "x"
  // remain.
  EXPECT_THAT(parsed->Find("error")->Find("message")->AsString(), HasSubstr("Error: first 2"));
  // The listener after the failing one was called all the same.
  EXPECT_EQ(TakeCalls(), R"([["A",{"id":1,"n":100},"x"],["B",{"id":1,"n":100},"x"]])");

  // Only the receiver: no arguments. Nothing fails, so nothing is answered.
  Eval("e.removeListener(thrower); e.removeListener(B);");
  client_->SendText(R"({"method":"kuv.tabs.onCreated.dispatch","params":["ext"],"id":"d2"})");
  // With no answer to wait for, the array is polled, and read without being emptied.
  EXPECT_EQ(WaitForEval("calls", R"(["A"])"), R"(["A"])");
  EXPECT_TRUE(client_->ReceivedNothingFor(100ms));
}

TEST_F(EventHandlerTest, PlatformDispatchWithTheEmptyReceiverReachesEveryExtension) {
  TestScript other = NewScript("other");
  InstallTabs(other, {}, {"onCreated"});
  const std::string setup =
      "var got = []; kuv.tabs.onCreated.addListener(function (tab) { got.push(tab.id); });";
  Eval(setup);
  Eval(other, setup);
  client_->SendText(R"({"method":"kuv.tabs.onCreated.dispatch","params":["",{"id":7}]})");
  EXPECT_EQ(WaitForEval("got", "[7]"), "[7]");
  EXPECT_EQ(WaitForEval(other, "got", "[7]"), "[7]");
  // Addressed to one extension, it reaches only that one.
  client_->SendText(R"({"method":"kuv.tabs.onCreated.dispatch","params":["other",{"id":8}]})");
  // Waiting here first gives the message time to be handled before the other script is checked for
  // not having received it.
  EXPECT_EQ(WaitForEval(other, "got", "[7,8]"), "[7,8]");
  EXPECT_EQ(Eval("got"), "[7]");
  EXPECT_TRUE(client_->ReceivedNothingFor(100ms));
}

TEST_F(EventHandlerTest, DispatchCallsListenersBeforeTheNoticeAndDispatchAnyAfter) {
  // A listener that sends a notice of its own shows where the dispatch's notice falls.
  InstallGlobal(script_, "mark", [this](jsengine::FunctionCallbackInfo&) {
    // An error converts to true, so false means the notice was sent.
    EXPECT_FALSE(service_->SendRequest("ext", "mark", {}));
  });
  Eval("kuv.tabs.onCreated.addListener(function (...args) { mark(); calls.push(args); });");

  // The listener's "mark" arrives ahead of the dispatch notice here, and behind it for DispatchAny
  // below.
  on_created_->Dispatch();
  EXPECT_EQ(client_->WaitForMessage(5s), R"({"method":"mark","params":["ext"]})");
  EXPECT_EQ(client_->WaitForMessage(5s),
            R"({"method":"kuv.tabs.onCreated.dispatch","params":["ext"]})");

  // On the wire the angle brackets are escaped and the raw undefined becomes null; the listener
  // gets the plain "<x>" and null.
  on_created_->DispatchAny({util::JsonValue(util::JsonValue::Object{{"id", 1}}), "<x>",
                            util::JsonValue::Raw("undefined")});
  EXPECT_EQ(
      client_->WaitForMessage(5s),
      R"({"method":"kuv.tabs.onCreated.dispatch","params":["ext",{"id":1},"\u003cx\u003e",null]})");
  EXPECT_EQ(client_->WaitForMessage(5s), R"({"method":"mark","params":["ext"]})");
  EXPECT_EQ(TakeCalls(), R"([[],[{"id":1},"<x>",null]])");
  EXPECT_EQ(LogCount("ERROR"), 0u) << Log();
}

TEST_F(EventHandlerTest, DispatchFailuresAreLoggedAndTheNoticeStillGoesOut) {
  on_created_->Dispatch();  // no listeners: the notice alone
  EXPECT_EQ(client_->WaitForMessage(5s),
            R"({"method":"kuv.tabs.onCreated.dispatch","params":["ext"]})");

  Eval(
      "kuv.tabs.onCreated.addListener(function () { throw new Error('boom'); });"
      "kuv.tabs.onCreated.addListener(A);");
  on_created_->DispatchAny({util::JsonValue(1)});
  EXPECT_EQ(client_->WaitForMessage(5s),
            R"({"method":"kuv.tabs.onCreated.dispatch","params":["ext",1]})");
  EXPECT_EQ(TakeCalls(), R"([["A",1]])");
  // The failure is logged once for the dispatch, even though A, after the throwing listener, still
  // ran.
  EXPECT_EQ(LogCount("ERROR ext/tabs: kuv.tabs.onCreated.dispatch: failed to dispatch event: "), 1u)
      << Log();
  EXPECT_THAT(Log(), HasSubstr("Error: boom"));
}

TEST_F(EventHandlerTest, UnparsableDispatchParameterCallsNoListener) {
  Eval("kuv.tabs.onCreated.addListener(A);");
  // Raw text is not checked until it is converted. Parameters count from zero, so the valid 1 is
  // parameter 0 and the error names parameter 1.
  auto result = on_created_->InvokeJSON({util::JsonValue(1), util::JsonValue::Raw("{bad")});
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().Message(), StartsWith("failed to convert parameter 1 to json: "));
  // One bad parameter stops the whole dispatch before the first listener, so A is not called with
  // the valid part.
  EXPECT_EQ(TakeCalls(), R"([])");

  auto fine = on_created_->InvokeJSON({util::JsonValue(1)});
  ASSERT_TRUE(fine.ok()) << fine.error().Message();
  // Success carries no value.
  EXPECT_FALSE(fine->has_value());
  EXPECT_EQ(TakeCalls(), R"([["A",1]])");
}

TEST_F(EventHandlerTest, DisposedHandlerLeavesTheScriptHarmlessFunctions) {
  Eval("var kept = kuv.tabs.onCreated; kept.addListener(A);");
  on_created_->Dispose();
  // After disposal hasListener gives undefined rather than true or false, and adding B neither
  // throws nor registers it, as the empty call list below confirms.
  EXPECT_EQ(Eval("[kept.addListener(B), kept.hasListener(A)].map(String)"),
            R"(["undefined","undefined"])");
  EXPECT_TRUE(on_created_->Invoke({}).ok());
  EXPECT_EQ(TakeCalls(), R"([])");
  on_created_->Dispose();  // twice is harmless
}

}  // namespace
}  // namespace kuv
