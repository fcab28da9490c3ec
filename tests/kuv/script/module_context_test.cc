/*
 * Exercises the path between script calls and the platform: forwarded calls that leave as JSON
 * requests and settle promises by request id, host functions that answer by return value,
 * exception or promise, and script functions that the platform calls. A test usually installs
 * functions on the script, runs text with Eval, plays the platform through `client_`, then polls
 * script globals until the asynchronous answer shows. Request ids count from 1 in each test,
 * because the fixture starts a service per test, so the exact request texts depend on the order of
 * calls. The last tests cover lifetimes: released contexts, orphaned functions and handlers that
 * call back while being released.
 */
#include "kuv/script/module_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kuv/api/errors.h"
#include "module_context_fixture.h"

namespace kuv {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// The "id" of a request the platform received.
std::string IdOf(const std::optional<std::string>& message) {
  // Each failure becomes a placeholder in angle brackets rather than an assertion, so the test
  // goes on and its own expectation shows what was wrong with the message.
  if (!message) return "<no message>";
  auto parsed = util::ParseJSON(*message);
  if (!parsed.ok()) return "<" + parsed.error().Message() + ">";
  const util::JsonValue* id = parsed->Find("id");
  return id ? id->AsString() : "<no id>";
}

TEST_F(ModuleContextTest, ForwardedCallSendsTheExtensionIdAndTheArgumentsAsJSON) {
  InstallTabs(script_, {"get"}, {});
  struct Case {
    const char* call;
    const char* request;
  };
  // The order of the rows matters: the ids "1" to "4" are handed out by call, so a new row in the
  // middle shifts the ids after it.
  const Case cases[] = {
      {R"(kuv.tabs.get(1, {a: "<"}))",
       R"({"method":"kuv.tabs.get","params":["ext",1,{"a":"\u003c"}],"id":"1"})"},
      {"kuv.tabs.get()", R"({"method":"kuv.tabs.get","params":["ext"],"id":"2"})"},
      // What JSON has no form for becomes null, in lists too; object members drop out.
      {R"(kuv.tabs.get(undefined, () => 1, Symbol("s"), [undefined], {u: undefined, n: null}))",
       R"({"method":"kuv.tabs.get","params":["ext",null,null,null,[null],{"n":null}],"id":"3"})"},
      {R"(kuv.tabs.get(1.5e300, "\u2028&", -0))",
       R"({"method":"kuv.tabs.get","params":["ext",1.5e+300,"\u2028\u0026",0],"id":"4"})"},
  };
  for (const Case& c : cases) {
    // The promise comes back at once, before anything reached the platform.
    EXPECT_EQ(Eval(std::string(c.call) + " instanceof Promise"), "true") << c.call;
    // Reading the request here also empties the way for the next row, whose wait would otherwise
    // get this one.
    EXPECT_EQ(client_->WaitForMessage(5s), c.request) << c.call;
  }
}

TEST_F(ModuleContextTest, ForwardedCallSettlesWithThePlatformsAnswer) {
  InstallTabs(script_, {"get"}, {});
  struct Case {
    // The answer, with %s for the request's id.
    std::string answer;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"result":{"id":7,"title":"<b>"},"id":"%s"})", R"({"resolved":{"id":7,"title":"<b>"}})"},
      {R"({"result":"text","id":"%s"})", R"({"resolved":"text"})"},
      {R"({"error":{"code":42,"message":"no tab","data":{"id":7}},"id":"%s"})",
       R"({"rejected":{"code":42,"message":"no tab","data":{"id":7}}})"},
      {R"({"error":{"code":3,"message":"plain"},"id":"%s"})",
       R"({"rejected":{"code":3,"message":"plain"}})"},
      // An answer with both is an error.
      {R"({"result":5,"error":{"code":4,"message":"both"},"id":"%s"})",
       R"({"rejected":{"code":4,"message":"both"}})"},
  };
  // All rows share one context. `outcome` is a `var` because each Eval is a script of its own, and
  // a second `let` of the same name would be a syntax error; setting it to 'pending' again keeps
  // the last row's value from being taken for this one.
  for (const Case& c : cases) {
    Eval(
        "var outcome = 'pending'; kuv.tabs.get(7).then(v => { outcome = {resolved: v}; }, "
        "e => { outcome = {rejected: e}; });");
    const std::string id = IdOf(client_->WaitForMessage(5s));
    std::string answer = c.answer;
    // Swaps the two characters of %s for the id just received, since the service finds the waiting
    // promise by that id.
    answer.replace(answer.find("%s"), 2, id);
    client_->SendText(answer);
    EXPECT_EQ(WaitForEval("outcome", c.outcome), c.outcome) << c.answer;
  }
  // The platform's own errors reach the script as they are and are not logged.
  EXPECT_EQ(LogCount("ERROR"), 0u) << Log();
}

// The thread that reads an answer may settle it itself; a script that then runs on and
// on must not hold up the platform connection it was read from.
TEST_F(ModuleContextTest, AScriptThatRunsOnAfterAnAnswerHoldsUpNoLaterAnswer) {
  InstallTabs(script_, {"get"}, {});
  // Atomic because the callback may set it on another thread than the one that polls it below.
  std::atomic<bool> spinning{false};
  InstallGlobal(script_, "spinning", [&](jsengine::FunctionCallbackInfo&) { spinning = true; });
  // The endless loop keeps the isolate busy from here on, so nothing below may use Eval before the
  // execution is terminated.
  Eval("kuv.tabs.get(1).then(() => { spinning(); for (;;) {} });");
  client_->AnswerResult(IdOf(client_->WaitForMessage(5s)), "1");
  ASSERT_TRUE(WaitUntil([&] { return spinning.load(); }));

  ListenerLog listeners;
  // Sent through the service directly, with a listener in C++, because a second script call would
  // need the isolate that the loop holds. The listener can hear its answer only if the thread
  // reading the connection is still free.
  ASSERT_TRUE(service_->SendRequest("ext", "kuv.tabs.get", {}, listeners.Listener("later")).ok());
  client_->AnswerResult(IdOf(client_->WaitForMessage(5s)), "2");
  EXPECT_TRUE(listeners.WaitFor(1));
  // Ends the loop so that TearDown can drain the queue and dispose of the isolate.
  EXPECT_TRUE(iso_->TerminateExecution());
}

class ModuleContextTimeoutTest : public ModuleContextTest {
 protected:
  // Set in the constructor because SetUp hands `rpc_options_` to Start, and the constructor runs
  // before SetUp.
  ModuleContextTimeoutTest() { rpc_options_.answer_timeout = 300ms; }
};

TEST_F(ModuleContextTimeoutTest, UnansweredForwardedCallIsRejectedWithTheTimeOutObject) {
  InstallTabs(script_, {"get"}, {});
  Eval("var outcome = 'pending'; kuv.tabs.get().catch(e => { outcome = e; });");
  // The request is taken but left unanswered, so only the 300 ms limit can settle the promise,
  // well within the five seconds WaitForEval allows. The script gets an object with a code, the
  // shape of a platform error, and not a prefixed text.
  ASSERT_TRUE(client_->WaitForMessage(5s));
  EXPECT_EQ(WaitForEval("outcome", R"({"code":1,"message":"Timed out"})"),
            R"({"code":1,"message":"Timed out"})");
}

TEST_F(ModuleContextTest, ForwardedCallsReachThePlatformInCallOrderAndSettleByTheirIds) {
  InstallTabs(script_, {"get", "query"}, {});
  // Must equal the 60 written in the script text below.
  constexpr int kCalls = 60;
  Eval(
      "var calls = []; for (let i = 0; i < 60; i++) calls.push(i % 2 ? kuv.tabs.get(i) : "
      "kuv.tabs.query(i)); var all = 'pending'; Promise.all(calls).then(v => { all = v; });");
  std::vector<std::string> ids;
  for (int i = 0; i < kCalls; ++i) {
    const std::string method = i % 2 ? "kuv.tabs.get" : "kuv.tabs.query";
    const std::string id = std::to_string(i + 1);
    // Requests are read in the order of the calls. For i = 3 the text is kuv.tabs.get with params
    // ["ext",3] and id "4".
    EXPECT_EQ(client_->WaitForMessage(5s), R"({"method":")" + method + R"(","params":["ext",)" +
                                               std::to_string(i) + R"(],"id":")" + id + R"("})");
    ids.push_back(id);
  }
  // Answered last to first, each with ten times its argument.
  std::string expected;
  // The first answer sent is 590 for id "60", the last is 0 for id "1". Promise.all lists values
  // in the order of its promises, so the script sees [0,10,...,590] only if each answer went to
  // the promise with its id; settling by arrival would turn the list round.
  for (int i = kCalls - 1; i >= 0; --i) client_->AnswerResult(ids[i], std::to_string(i * 10));
  for (int i = 0; i < kCalls; ++i) expected += (i ? "," : "") + std::to_string(i * 10);
  EXPECT_EQ(WaitForEval("all", "[" + expected + "]"), "[" + expected + "]");
}

TEST_F(ModuleContextTest, ForwardedCallWhoseArgumentsCannotBeWrittenIsRejectedAndLoggedOnce) {
  InstallTabs(script_, {"get"}, {});
  // 2n is a BigInt, which JSON cannot hold. It is the second argument, and the error names it by
  // its index from zero, hence the "1: " that ends the prefix.
  Eval("var outcome = 'pending'; kuv.tabs.get(1, 2n).catch(e => { outcome = e; });");
  const std::string prefix =
      "ext/tabs: kuv.tabs.get: failed to convert v8 parameters to native objects: 1: ";
  // Waits for any text other than 'pending', because the end of the message comes from the engine
  // and is not pinned here.
  WaitUntil([&] { return Eval("typeof outcome === 'string' && outcome !== 'pending'") == "true"; });
  const std::string rejected = Eval("outcome");
  // Eval gives JSON text, so the rejected string starts with a quotation mark.
  EXPECT_THAT(rejected, StartsWith("\"" + prefix)) << rejected;
  EXPECT_EQ(LogCount("ERROR " + prefix), 1u) << Log();
  // A failed conversion must stop the call before a request is sent, not send it with the bad
  // argument left out.
  EXPECT_TRUE(client_->ReceivedNothingFor(200ms));
}

TEST_F(ModuleContextTest, SynchronousAnswersReturnOrThrowThePrefixedText) {
  const auto produce = [this](std::string name, util::Result<util::JsonValue> answer) {
    // Name and answer are captured by value because the callback runs from a later Eval, when the
    // arguments of `produce` are gone.
    InstallGlobal(script_, name, [this, name, answer](jsengine::FunctionCallbackInfo& info) {
      script_.module->FunctionReturn(
          "kuv.test." + name, info,
          [answer](const std::vector<jsengine::ValuePtr>&) { return answer; });
    });
  };
  produce("record",
          util::JsonValue(util::JsonValue::Object{{"a", util::JsonValue::Array{1, "<"}}}));
  produce("none", util::JsonValue());
  produce("fails", util::NewError("bad thing"));
  produce("nan", util::JsonValue(std::nan("")));
  InstallGlobal(script_, "counted", [this](jsengine::FunctionCallbackInfo& info) {
    script_.module->FunctionReturnUndefined(
        "kuv.test.counted", info, [](const std::vector<jsengine::ValuePtr>& args) {
          // An empty util::Error means success; the script then gets undefined. '3' is a string,
          // so the call with it takes the error branch.
          return args.size() == 1 && args[0]->IsNumber() ? util::Error()
                                                         : util::NewError("one number please");
        });
  });

  struct Case {
    const char* call;
    std::string outcome;
    // The text thrown and logged, when the call throws.
    std::string thrown;
  };
  const Case cases[] = {
      {"record()", R"({"a":[1,"<"]})", ""},
      {"none()", "null", ""},
      {"counted(3)", "undefined", ""},
      {"fails()", "", "ext/tabs: kuv.test.fails: bad thing"},
      {"counted('3')", "", "ext/tabs: kuv.test.counted: one number please"},
      {"nan()", "",
       "ext/tabs: kuv.test.nan: failed to convert return value: failed to marshal native object "
       "to json: json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    // The wrapper turns the outcome into one string. JSON.stringify gives no text for undefined,
    // so that case is spelled out, which keeps counted(3) apart from none() with its null. Eval
    // then quotes the string once more, which is why the expected value goes through util::Quote.
    const std::string result =
        Eval(std::string("(() => { try { const v = ") + c.call +
             "; return v === undefined ? 'undefined' : JSON.stringify(v); } catch (e) { return "
             "(e instanceof Error ? 'Error ' : '? ') + e.message; } })()");
    if (c.thrown.empty()) {
      EXPECT_EQ(result, util::Quote(c.outcome)) << c.call;
    } else {
      EXPECT_EQ(result, "\"Error " + c.thrown + "\"") << c.call;
      // The line break in the searched text pins the end of the log line, so nothing may follow
      // the thrown text.
      EXPECT_EQ(LogCount("ERROR " + c.thrown + "\n"), 1u) << Log();
    }
  }
}

// Numbers and texts go to the script without the JSON text, and must arrive as the very
// values the JSON road gives; those it cannot carry that way still take it.
TEST_F(ModuleContextTest, PlainAnswersArriveAsTheValuesJSONWouldGive) {
  struct Case {
    util::JsonValue answer;
    // A script test of the returned value `v`.
    const char* holds;
  };
  // Edge values of the direct road. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // it rounds to 9007199254740992, and 1e400 overflows to Infinity. The text with a NUL is given
  // its length, as it would end at the NUL otherwise. In the last row \xff and the unfinished \xc3
  // are invalid UTF-8 and become one U+FFFD each; its literal is split because `b` would be read
  // as part of the hex escape.
  const Case cases[] = {
      {util::JsonValue(42), "v === 42"},
      {util::JsonValue(-0.0), "Object.is(v, -0)"},
      {util::JsonValue(0.1), "v === 0.1"},
      {util::JsonValue(int64_t{9007199254740993}), "v === 9007199254740992"},
      {util::JsonValue::NumberLiteral("1e2"), "v === 100"},
      {util::JsonValue::NumberLiteral("1e400"), "v === Infinity"},
      {util::JsonValue("a<b>&c\\"), R"(v === 'a<b>&c\\')"},
      {util::JsonValue("\u00e9\U0001F600\u2028"), R"(v === '\u00e9\u{1F600}\u2028')"},
      {util::JsonValue(std::string("a\0b", 3)), "v.length === 3 && v.charCodeAt(1) === 0"},
      {util::JsonValue(std::string("a\xff\xc3"
                                   "b")),
       R"(v === 'a\ufffd\ufffdb')"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "plain" + std::to_string(index++);
    InstallGlobal(script_, name,
                  [this, name, answer = c.answer](jsengine::FunctionCallbackInfo& info) {
                    script_.module->FunctionReturn(
                        "kuv.test." + name, info,
                        [answer](const std::vector<jsengine::ValuePtr>&) { return answer; });
                  });
    // The comparison runs inside the script and only its truth comes back. As JSON text, -0 would
    // read 0 and Infinity would read null, and the difference would be lost.
    EXPECT_EQ(Eval("(() => { const v = " + name + "(); return " + c.holds + "; })()"), "true")
        << c.holds;
  }
  InstallGlobal(script_, "badLiteral", [this](jsengine::FunctionCallbackInfo& info) {
    script_.module->FunctionReturn("kuv.test.badLiteral", info,
                                   [](const std::vector<jsengine::ValuePtr>&) {
                                     // A hexadecimal literal is no JSON number, so the call throws
                                     // a conversion error and does not return 16.
                                     return util::JsonValue::NumberLiteral("0x10");
                                   });
  });
  EXPECT_EQ(Eval("(() => { try { return badLiteral(); } catch (e) { return e.message; } })()"),
            util::Quote("ext/tabs: kuv.test.badLiteral: failed to convert return value: failed to "
                        "marshal native object to json: json: invalid number literal \"0x10\""));
}

TEST_F(ModuleContextTest, PromiseAnswersSettleFromTheScriptsQueue) {
  const std::thread::id script_thread = std::this_thread::get_id();
  std::promise<std::thread::id> producer_thread;
  InstallGlobal(script_, "value", [&](jsengine::FunctionCallbackInfo& info) {
    script_.module->FunctionResolve(
        "kuv.test.value", info,
        [&](const std::vector<jsengine::ValuePtr>& args) -> util::Result<util::JsonValue> {
          // A std::promise accepts one value, so the script below may call value() only once.
          producer_thread.set_value(std::this_thread::get_id());
          return util::JsonValue(static_cast<int>(args.size()));
        });
  });
  InstallGlobal(script_, "none", [this](jsengine::FunctionCallbackInfo& info) {
    script_.module->FunctionResolve(
        "kuv.test.none", info,
        [](const std::vector<jsengine::ValuePtr>&) { return util::JsonValue(); });
  });
  InstallGlobal(script_, "refused", [this](jsengine::FunctionCallbackInfo& info) {
    script_.module->FunctionResolve(
        "kuv.test.refused", info,
        [](const std::vector<jsengine::ValuePtr>&) -> util::Result<util::JsonValue> {
          return ErrorModuleNoPermission("reload");
        });
  });
  std::promise<std::string> seen_by_follow_up;
  std::atomic<int> follow_ups{0};
  InstallGlobal(script_, "done", [&](jsengine::FunctionCallbackInfo& info) {
    // Takes two callbacks: the first produces the error or success, the second is the follow-up,
    // which runs only after success.
    script_.module->FunctionResolveUndefined(
        "kuv.test.done", info,
        [](const std::vector<jsengine::ValuePtr>& args) {
          return args.empty() ? util::Error() : util::NewError("no arguments please");
        },
        [&] {
          // Runs once the script has its answer.
          if (follow_ups++ == 0) seen_by_follow_up.set_value(Eval("outcomes.done"));
        });
  });

  Eval(
      "var outcomes = {}; const keep = (name, p) => p.then("
      "v => { outcomes[name] = v === undefined ? 'undefined' : v; }, "
      "e => { outcomes[name] = 'rejected ' + e; });"
      "keep('value', value(1, 2)); keep('none', none()); keep('refused', refused());"
      "keep('done', done()); keep('doneWithArgs', done(1));");
  // Object members keep the order in which they were added, so this text also checks that the five
  // promises settle in call order. value(1, 2) gives 2, its number of arguments, and a rejection
  // reason is the prefixed text itself.
  const std::string expected =
      R"({"value":2,"none":null,"refused":"rejected ext/tabs: kuv.test.refused: no )"
      R"(permission: reload","done":"undefined","doneWithArgs":"rejected ext/tabs: kuv.test.done: no )"
      R"(arguments please"})";
  EXPECT_EQ(WaitForEval("outcomes", expected), expected);
  EXPECT_NE(producer_thread.get_future().get(), script_thread);
  EXPECT_EQ(seen_by_follow_up.get_future().get(), "\"undefined\"");
  // A follow-up wrongly queued for done(1) would have run by the end of this wait, so the count
  // after it is final.
  DrainTasks(script_.module);
  EXPECT_EQ(follow_ups.load(), 1);
  EXPECT_EQ(LogCount("ERROR ext/tabs: kuv.test.refused: no permission: reload\n"), 1u) << Log();
  EXPECT_EQ(LogCount("ERROR ext/tabs: kuv.test.done: no arguments please\n"), 1u) << Log();
}

// A script that calls without waiting meets the bound of pending calls: past it each call
// is rejected at once, logged once for the whole run of refusals, and once the pending
// ones are answered, calls are let in again.
TEST_F(ModuleContextTest, CallsPastTheBoundOfPendingCallsAreRejectedAtOnce) {
  InstallGlobal(script_, "value", [this](jsengine::FunctionCallbackInfo& info) {
    script_.module->FunctionResolve(
        "kuv.test.value", info,
        [](const std::vector<jsengine::ValuePtr>&) { return util::JsonValue(1); });
  });
  // How many calls go past the bound: the first kMaxPendingCalls are let in and these last five
  // are refused.
  constexpr size_t kOver = 5;
  // The queue's tasks wait for the isolate, which the loop holds: none is answered
  // before the loop ends.
  Eval(
      "var answered = 0, refused = 0, reason = '';"
      "for (var i = 0; i < " +
      std::to_string(PendingCalls::kMaxPendingCalls + kOver) +
      "; i++) value().then(() => { answered++; }, (e) => { refused++; reason = e; });");
  const std::string settled =
      "[" + std::to_string(PendingCalls::kMaxPendingCalls) + "," + std::to_string(kOver) + "]";
  EXPECT_EQ(WaitForEval("[answered, refused]", settled), settled);
  const std::string reason =
      "ext/tabs: kuv.test.value: too many pending calls: the extension already waits for the "
      "answers of " +
      std::to_string(PendingCalls::kMaxPendingCalls) + " calls";
  EXPECT_EQ(Eval("reason"), util::Quote(reason));
  // One line for five refusals. The log is cut in the failure message to keep the output readable.
  EXPECT_EQ(LogCount(reason), 1u) << Log().substr(0, 2000);
  // Made after the earlier promises have settled, so there is room again and the count of answers
  // reaches the bound plus one.
  Eval("value().then(() => { answered++; })");
  EXPECT_EQ(WaitForEval("answered", std::to_string(PendingCalls::kMaxPendingCalls + 1)),
            std::to_string(PendingCalls::kMaxPendingCalls + 1));
}

TEST_F(ModuleContextTest, PromisesAndForwardedCallsOfOneScriptKeepCallOrder) {
  InstallTabs(script_, {"get"}, {});
  InstallGlobal(script_, "slow", [this](jsengine::FunctionCallbackInfo& info) {
    script_.module->FunctionResolve("kuv.test.slow", info,
                                    [](const std::vector<jsengine::ValuePtr>&) {
                                      // The pause gives fast() time to overtake if the two
                                      // producers ran side by side. With one queue in call order,
                                      // "slow" still comes first.
                                      std::this_thread::sleep_for(100ms);
                                      return util::JsonValue("slow");
                                    });
  });
  InstallGlobal(script_, "fast", [this](jsengine::FunctionCallbackInfo& info) {
    script_.module->FunctionResolve(
        "kuv.test.fast", info,
        [](const std::vector<jsengine::ValuePtr>&) { return util::JsonValue("fast"); });
  });
  Eval(
      "var order = []; slow().then(v => order.push(v)); kuv.tabs.get('after slow');"
      "fast().then(v => order.push(v));");
  EXPECT_EQ(WaitForEval("order", R"(["slow","fast"])"), R"(["slow","fast"])");
  EXPECT_EQ(client_->WaitForMessage(5s),
            R"({"method":"kuv.tabs.get","params":["ext","after slow"],"id":"1"})");
}

TEST_F(ModuleContextTest, PlatformCallsAScriptFunctionAndGetsItsReturnValue) {
  // `entry` is registered once and passes its receiver and arguments on to `impl`, so each row can
  // swap the behaviour by assigning `impl`. The marker lets a row check that `this` is the global
  // object.
  Eval(
      "var impl; function entry(...args) { return impl.apply(this, args); }"
      "globalThis.marker = 'global';");
  // The property value is a handle of its own and is disposed of once cast; the function handle
  // stays until the end of the test.
  auto entry = [&]() -> jsengine::FunctionPtr {
    auto global_entry = script_.global->GetProperty(script_.context, "entry");
    EXPECT_TRUE(global_entry.ok());
    auto function = (*global_entry)->CastToFunction();
    (*global_entry)->Dispose();
    return function.ok() ? *function : nullptr;
  }();
  ASSERT_TRUE(entry);
  script_.module->RegisterRPCV8("kuv.test.call", script_.global, entry);

  struct Case {
    const char* impl;
    std::string params;
    // The answer, or the start of its error message (code 2).
    std::string answer;
    std::string error_start;
  };
  // The leading "ext" picks the script and is not passed on: params ["ext",1,2] call the function
  // with a = 1 and b = 2, so the sum is 3. The big integer arrives as a double, whose text in
  // script is 12345678901234567000. A BigInt result fails after the call has succeeded, while it
  // is written as JSON, hence its different error start.
  const Case cases[] = {
      {"function (a, b) { return {sum: a + b, marker: this.marker}; }", R"(1,2)",
       R"({"result":{"sum":3,"marker":"global"},"id":"r"})", ""},
      {"function (big) { return String(big); }", R"(12345678901234567890)",
       R"({"result":"12345678901234567000","id":"r"})", ""},
      // Nothing returned answers null rather than failing on "undefined".
      {"function () {}", "", R"({"result":null,"id":"r"})", ""},
      {"function () { throw new Error('nope'); }", "", "", "failed to call: "},
      {"function () { return 1n; }", "", "", "failed to convert result to json: "},
  };
  for (const Case& c : cases) {
    Eval(std::string("impl = ") + c.impl);
    const std::string params = c.params.empty() ? "" : "," + c.params;
    client_->SendText(R"({"method":"kuv.test.call","params":["ext")" + params + R"(],"id":"r"})");
    const std::optional<std::string> answer = client_->WaitForMessage(5s);
    ASSERT_TRUE(answer) << c.impl;
    if (c.error_start.empty()) {
      EXPECT_EQ(*answer, c.answer) << c.impl;
      continue;
    }
    auto parsed = util::ParseJSON(*answer);
    ASSERT_TRUE(parsed.ok()) << *answer;
    const util::JsonValue* error = parsed->Find("error");
    ASSERT_TRUE(error) << *answer;
    EXPECT_EQ(error->Find("code")->AsDouble(), 2);
    EXPECT_THAT(error->Find("message")->AsString(), StartsWith(c.error_start)) << *answer;
  }
  // Once unregistered, the name gets no reply at all, not even an error. The function handle is
  // released only after its registration is gone.
  script_.module->UnregisterRPC("kuv.test.call");
  client_->SendText(R"({"method":"kuv.test.call","params":["ext"],"id":"gone"})");
  EXPECT_TRUE(client_->ReceivedNothingFor(200ms));
  entry->Dispose();
}

TEST_F(ModuleContextTest, LogHelpersWriteTheScriptPrefixAtTheirLevel) {
  const ModuleContext& module = *script_.module;
  module.LogInfoJS("hello", "kuv.tabs.get");
  module.LogWarnJS("careful", "");
  module.LogErrorJS("bad", "kuv.tabs.query");
  module.LogErrJS(util::Wrap(util::NewError("cause"), "failed to x"), "");
  // The level names are padded to one width, and an empty method name drops its part of the prefix
  // along with the colon.
  for (const char* line :
       {" INFO  ext/tabs: kuv.tabs.get: hello\n", " WARN  ext/tabs: careful\n",
        " ERROR ext/tabs: kuv.tabs.query: bad\n", " ERROR ext/tabs: failed to x: cause\n"}) {
    EXPECT_EQ(LogCount(line), 1u) << line << Log();
  }
  // The prefix goes around the error without hiding it, so callers can still test for the cause
  // with util::Is.
  const util::Error err = module.ScriptError(ErrModuleNoPermission, "kuv.runtime.reload");
  EXPECT_EQ(err.Message(), "ext/tabs: kuv.runtime.reload: no permission");
  EXPECT_TRUE(util::Is(err, ErrModuleNoPermission));
}

TEST_F(ModuleContextTest, BuildersCollectEveryFailureAndReleasesAcceptNothing) {
  TestScript broken = NewScript("broken");
  // The context is released while its module context lives on, which makes each builder below fail
  // in the engine. `scripts_` still holds this script, so TearDown calls Dispose on the context
  // again.
  broken.context->Dispose();
  std::vector<util::Error> errors;
  EXPECT_EQ(broken.module->NewObject(errors), nullptr);
  EXPECT_EQ(
      broken.module->NewFunction("f", errors, nullptr, [](jsengine::FunctionCallbackInfo&) {}),
      nullptr);
  EXPECT_EQ(broken.module->NewFunctionRPC("get", "kuv.tabs.get", errors, nullptr), nullptr);
  EXPECT_EQ(broken.module->NewModuleHandler("onCreated", errors, nullptr, "kuv.tabs.onCreated"),
            nullptr);
  // Builders return null and append to the list, so the errors stand in call order. Asserted,
  // since the lines below index into it.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_THAT(errors[0].Message(), StartsWith("failed to create object: v8: failed to "));
  EXPECT_THAT(errors[1].Message(), StartsWith("failed to create function f: v8: failed to "));
  EXPECT_THAT(errors[2].Message(), StartsWith("failed to create function get: v8: failed to "));
  EXPECT_THAT(errors[3].Message(),
              StartsWith("failed to create handler onCreated: failed to create v8 resources: "
                         "[failed to create object: "));
  // The handler does not stop at its first failed resource: one error lists the object and the
  // functions that could not be made.
  EXPECT_THAT(errors[3].Message(), HasSubstr("failed to create function hasListener: "));

  ModuleContext::DisposeObject(nullptr);
  ModuleContext::DisposeFunction(nullptr);
  ModuleContext::DisposeHandler(nullptr);
}

// Answers that come after their script has gone reach no one: the platform's answer, a
// value made on the queue and a failure made there are dropped without a log line, since
// each would only fail on the released context.
TEST_F(ModuleContextTest, AnswersAfterTheScriptIsGoneAreDroppedQuietly) {
  TestScript gone = NewScript("gone");
  InstallTabs(gone, {"get"}, {});
  std::promise<void> script_gone;
  // Shared because two producers wait for the same moment, while a plain future can be read only
  // once.
  std::shared_future<void> gone_future = script_gone.get_future().share();
  for (const bool fails : {false, true}) {
    InstallGlobal(
        gone, fails ? "refused" : "value",
        [&gone, gone_future, fails](jsengine::FunctionCallbackInfo& info) {
          gone.module->FunctionResolve(
              fails ? "kuv.test.refused" : "kuv.test.value", info,
              [gone_future,
               fails](const std::vector<jsengine::ValuePtr>&) -> util::Result<util::JsonValue> {
                gone_future.wait();
                if (fails) return util::NewError("refused");
                return util::JsonValue(1);
              });
        });
  }
  // The forwarded call comes first so that its request cannot end up behind a producer that blocks
  // until the context is gone.
  Eval(gone, "kuv.tabs.get(1); value(); refused();");
  const std::string id = IdOf(client_->WaitForMessage(5s));
  // The order of these steps makes the case: the context goes first, then the producers are let go
  // and the platform answers, so the three outcomes have no script left to reach.
  gone.context->Dispose();
  script_gone.set_value();
  client_->AnswerResult(id, "1");
  // No waiting request means the service has taken the answer. Draining the queue after that lets
  // the producers finish, and only then does an empty error log prove anything.
  ASSERT_TRUE(WaitUntil([&] { return service_->Stats().waiting_requests == 0; }));
  DrainTasks(gone.module);
  EXPECT_EQ(LogCount("ERROR"), 0u) << Log();

  // A function whose module context was let go answers nothing and sends nothing.
  jsengine::FunctionPtr orphan;
  {
    ModuleContextFields fields;
    fields.logger = logger_;
    fields.rpc = service_;
    fields.module = "tabs";
    fields.extension = "ext";
    fields.isolate = iso_;
    fields.context = script_.context;
    fields.global = script_.global;
    fields.kuv = script_.kuv;
    // The only lasting owner is this block. The function made from the context must not keep it
    // alive, so the context is gone at the closing brace while the function can still be called.
    std::shared_ptr<ModuleContext> released = ModuleContext::New(std::move(fields));
    std::vector<util::Error> errors;
    orphan = released->NewFunctionRPC("orphan", "kuv.tabs.orphan", errors, script_.global);
    ASSERT_TRUE(orphan);
  }
  // String() tells undefined from a promise, which would read "[object Promise]".
  EXPECT_EQ(Eval("String(orphan(1))"), "\"undefined\"");
  EXPECT_TRUE(client_->ReceivedNothingFor(200ms));
  orphan->Dispose();
}

// Something a handler holds whose release calls the context again, as a script function
// that a handler holds takes the engine's locks when it is released.
class ReachesBackOnRelease {
 public:
  explicit ReachesBackOnRelease(std::weak_ptr<ModuleContext> context)
      : context_(std::move(context)) {}
  ~ReachesBackOnRelease() {
    if (auto context = context_.lock()) context->UnregisterRPC("kuv.test.other");
  }

 private:
  // Weak because the context owns the handler that holds this object. A strong pointer would close
  // a circle, and the destructor under test would not run.
  std::weak_ptr<ModuleContext> context_;
};

TEST_F(ModuleContextTest, HandlersAreReleasedOutsideTheContextsLocks) {
  const std::shared_ptr<ModuleContext> module = script_.module;
  auto handler = [&module] {
    // Each handler() call makes a new object, shared by the copies of that lambda, so its
    // destructor runs when the last copy is let go.
    return [held = std::make_shared<ReachesBackOnRelease>(module)](const RPCRequest&) -> RPCAnswer {
      return std::optional<util::JsonValue>();
    };
  };
  // Shared with the worker, which may outlive this function when it is detached below.
  auto done = std::make_shared<std::promise<void>>();
  std::thread worker([module, handler, done] {
    module->RegisterRPCOnScript("kuv.test.a", handler());
    module->RegisterRPCOnScript("kuv.test.a", handler());  // lets go of the first
    module->UnregisterRPC("kuv.test.a");                   // lets go of the second
    done->set_value();
  });
  // Taking a lock again on the thread that holds it would block for good. The calls therefore run
  // on a worker with a time limit, so the test can fail instead of hanging.
  if (done->get_future().wait_for(5s) != std::future_status::ready) {
    worker.detach();  // stuck on the context's own lock
    FAIL() << "a released handler ran under a lock of the module context";
  }
  worker.join();
  // Replacing a handler and then removing it must leave no registration behind in the service.
  EXPECT_EQ(service_->Stats().registered_handlers, 0u);
}

}  // namespace
}  // namespace kuv
