/*
 * Checks calls across the border between script and C++ in both directions. In most tests Install
 * puts a C++ callback under a global name, Eval runs a script that calls it, and the callback
 * reads arguments and sets its result through FunctionCallbackInfo; Eval's text, with quotes
 * around strings, is then compared. Others take a function out of the script and call it from C++
 * with a receiver and arguments. The last tests cover lifetimes: argument values released inside
 * the callback, and functions disposed while they run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace jsengine_test {
namespace {

using jsengine::FunctionCallbackInfo;

TEST_F(EngineTest, HostFunctionReadsArgumentsAndSetsResult) {
  Install("describe", [](FunctionCallbackInfo& info) {
    std::string text = std::to_string(info.Length());
    // Goes one past the two arguments passed: Get(2) succeeds and gives undefined, while Length
    // stays 2.
    for (int i = 0; i < 3; ++i) {
      auto arg = info.Get(i);
      ASSERT_TRUE(arg.ok());
      text += "|" + (*arg)->AsString();
      (*arg)->Dispose();
    }
    auto result = jsengine::NewValueString(info.Isolate(), text);
    ASSERT_TRUE(result.ok());
    info.SetReturnValue(*result);
    (*result)->Dispose();  // the engine keeps the result
  });
  EXPECT_EQ(Eval("describe('a', 2)"), R"("2|a|2|undefined")");
  // A callback that sets no result returns undefined to the script.
  Install("nothing", [](FunctionCallbackInfo&) {});
  EXPECT_EQ(Eval("nothing()"), "undefined");
}

TEST_F(EngineTest, NegativeArgumentIndexFails) {
  std::string message;
  Install("probe", [&](FunctionCallbackInfo& info) {
    auto arg = info.Get(-1);
    // Carried out of the callback and checked afterwards. A bad index is an error for the C++ side
    // alone, so the script sees no exception.
    message = arg.ok() ? "ok" : arg.error().Message();
  });
  EXPECT_EQ(Eval("probe(1)"), "undefined");
  EXPECT_EQ(message, "v8: failed to get callback argument -1: null pointer");
}

TEST_F(EngineTest, ResultSettersCoverEachKind) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as none of these callbacks captures anything.
    void (*set)(FunctionCallbackInfo&);
    const char* want;
  };
  // 4000000000 lies above the int32 maximum of 2147483647, so it would come out negative if it
  // passed through a signed setter.
  const Case cases[] = {
      {"f_null", [](FunctionCallbackInfo& i) { i.SetReturnNull(); }, "null"},
      {"f_undef", [](FunctionCallbackInfo& i) { i.SetReturnUndefined(); }, "undefined"},
      {"f_bool", [](FunctionCallbackInfo& i) { i.SetReturnBool(true); }, "true"},
      {"f_num", [](FunctionCallbackInfo& i) { i.SetReturnNumber(2.5); }, "2.5"},
      {"f_int", [](FunctionCallbackInfo& i) { i.SetReturnInt32(-3); }, "-3"},
      {"f_uint", [](FunctionCallbackInfo& i) { i.SetReturnUint32(4000000000u); }, "4000000000"},
      {"f_empty", [](FunctionCallbackInfo& i) { i.SetReturnEmptyString(); }, R"("")"},
  };
  for (const Case& c : cases) {
    Install(c.name, c.set);
    EXPECT_EQ(Eval(std::string(c.name) + "()"), c.want) << c.name;
  }
}

TEST_F(EngineTest, DisposedHostFunctionReturnsUndefinedWithoutRunning) {
  int calls = 0;
  auto fn = Install("counted", [&](FunctionCallbackInfo& info) {
    ++calls;
    info.SetReturnInt32(calls);
  });
  // The variable gives the script a reference of its own, which outlasts the disposal below.
  EXPECT_EQ(Eval("var kept = counted; kept()"), "1");
  fn->Dispose();
  // The engine's function is still callable, but it no longer reaches the callback: no exception,
  // just undefined, and the count stays 1.
  EXPECT_EQ(Eval("kept()"), "undefined");
  EXPECT_EQ(calls, 1);
}

TEST_F(EngineTest, ThrowErrorReachesScriptCatch) {
  Install("fail", [](FunctionCallbackInfo& info) {
    info.SetReturnInt32(1);  // discarded by the throw
    // ThrowError does not unwind C++. It returns an undefined value, the callback runs on to its
    // end, and the script sees the exception after that.
    auto thrown = info.Isolate()->ThrowError("went wrong");
    ASSERT_TRUE(thrown.ok());
    EXPECT_TRUE((*thrown)->IsUndefined());
    (*thrown)->Dispose();
  });
  EXPECT_EQ(Eval("try { fail(); 'no' } catch (e) { e instanceof Error && e.message }"),
            R"("went wrong")");
  auto uncaught = Run("fail()", "u.js");
  ASSERT_FALSE(uncaught.ok());
  // The place is origin, line and column, with lines counted from 1 and columns from 0.
  EXPECT_EQ(uncaught.error().Message(),
            "v8: failed to run script: u.js:1:0 Uncaught Error: went wrong");
}

TEST_F(EngineTest, HostCallbackExceptionsBecomeScriptErrors) {
  // A std::exception passes its what() text to the script; a thrown value of another type, like
  // the 7 below, has no text and gets a fixed message.
  Install("raise", [](FunctionCallbackInfo&) { throw std::runtime_error("native trouble"); });
  Install("raise_other", [](FunctionCallbackInfo&) { throw 7; });
  EXPECT_EQ(Eval("try { raise() } catch (e) { e.message }"), R"("native trouble")");
  EXPECT_EQ(Eval("try { raise_other() } catch (e) { e.message }"), R"("host function failed")");
}

TEST_F(EngineTest, CallbackCallsBackIntoScriptOnItsThread) {
  Install("apply", [&](FunctionCallbackInfo& info) {
    auto target = info.Get(0);
    auto arg = info.Get(1);
    ASSERT_TRUE(target.ok() && arg.ok());
    auto fn = (*target)->CastToFunction();
    ASSERT_TRUE(fn.ok());
    auto receiver = ctx_->Global();
    ASSERT_TRUE(receiver.ok());
    // Runs script from inside a host callback, while the outer script is still waiting for it.
    auto result = (*fn)->Call(ctx_, *receiver, {*arg});
    ASSERT_TRUE(result.ok()) << result.error().Message();
    info.SetReturnValue(*result);
  });
  EXPECT_EQ(Eval("apply(x => x + 1, 41)"), "42");
  // Nests the callback in itself: the outer call passes 5 to a script function, which calls apply
  // again, and 5 * 3 comes back through both levels.
  EXPECT_EQ(Eval("apply(x => apply(y => y * 3, x), 5)"), "15");
}

TEST_F(EngineTest, ConstructCallSeesNewReceiver) {
  Install("Thing", [this](FunctionCallbackInfo& info) {
    // With new, this is the fresh object. The callback sets no result, so that object, marker
    // included, is what the new expression gives.
    auto self = info.This();
    ASSERT_TRUE(self.ok());
    auto marker = jsengine::NewValueString(info.Isolate(), "made");
    ASSERT_TRUE(marker.ok());
    EXPECT_TRUE((*self)->SetProperty(ctx_, "marker", *marker));
  });
  EXPECT_EQ(Eval("new Thing().marker"), R"("made")");
  EXPECT_EQ(Eval("Thing(); marker"), R"("made")");  // a plain call: the global receiver
}

TEST_F(EngineTest, CallPassesArgumentsAndReportsThrows) {
  // Returns its argument count, so 0 proves that an empty list passes nothing; the string 'boom'
  // as first argument makes it throw.
  auto fn_value =
      Must(Run("(function(...a) { if (a[0] === 'boom') throw new Error('b'); "
               "return a.length; })"));
  auto fn = fn_value->CastToFunction();
  ASSERT_TRUE(fn.ok());
  auto global = ctx_->Global();
  ASSERT_TRUE(global.ok());
  auto none = (*fn)->Call(ctx_, *global, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->AsInteger(ctx_), 0);
  auto boom = Must(jsengine::NewValueString(iso_, "boom"));
  auto thrown = (*fn)->Call(ctx_, *global, {boom});
  ASSERT_FALSE(thrown.ok());
  EXPECT_TRUE(thrown.error().Message().starts_with("v8: failed to call function: test.js:1:"))
      << thrown.error().Message();
  // A throw from script keeps its engine exception inside the error, where callers can look for
  // more than the message.
  EXPECT_NE(util::As<jsengine::Exception>(thrown.error()), nullptr);

  boom->Dispose();
  // The released argument stops the call before any script runs; otherwise the function would
  // answer 1.
  auto released_arg = (*fn)->Call(ctx_, *global, {boom});
  ASSERT_FALSE(released_arg.ok());
  EXPECT_EQ(released_arg.error().Message(), "v8: failed to call function: null pointer");
  auto number = Must(Run("3"));
  // A function wrapper without an engine handle: the argument is live, so the failure comes from
  // the callee.
  auto not_callable = std::make_shared<jsengine::Function>(iso_, nullptr, nullptr, 0);
  EXPECT_FALSE(not_callable->Call(ctx_, *global, {number}).ok());
}

// Arguments for use during the call: made on first use, usable like any value while the
// call runs, and failing like disposed values once released; a kept one stays released.
TEST_F(EngineTest, ArgumentsForThisCallWorkDuringTheCallOnly) {
  jsengine::ValuePtr kept;
  std::string seen;
  Install("peek", [&](FunctionCallbackInfo& info) {
    auto first = info.GetForThisCall(0);
    auto unused = info.GetForThisCall(1);
    // As with Get, an index past the end is undefined, while a negative one is an error.
    auto past_end = info.GetForThisCall(5);
    ASSERT_TRUE(first.ok() && unused.ok() && past_end.ok());
    auto negative = info.GetForThisCall(-1);
    ASSERT_FALSE(negative.ok());
    EXPECT_EQ(negative.error().Message(), "v8: failed to get callback argument -1: null pointer");
    seen = (*first)->AsString() + "/" + ((*past_end)->IsUndefined() ? "undefined" : "?");
    // Set before the values are released below; the script still receives 'x' afterwards.
    info.SetReturnValue(*first);
    kept = *first;
    for (const auto& value : {*first, *unused, *past_end}) value->Dispose();
  });
  EXPECT_EQ(Eval("peek('x', {})"), R"("x")");
  EXPECT_EQ(seen, "x/undefined");
  ASSERT_TRUE(kept);
  // The kept pointer shares the value that was disposed, so it sees the release: type tests say no
  // and the text is empty.
  EXPECT_TRUE(kept->Disposed());
  EXPECT_FALSE(kept->IsString());
  EXPECT_EQ(kept->AsString(), "");
}

// All arguments at once behave as the single ones do, beyond the few made in the block
// itself too; a kept one outlives its fellows' release and stays released.
TEST_F(EngineTest, AllArgumentsForThisCallWorkDuringTheCallOnly) {
  std::vector<jsengine::ValuePtr> kept;
  std::vector<std::string> seen;
  Install("peekAll", [&](FunctionCallbackInfo& info) {
    auto args = info.ArgumentsForThisCall();
    ASSERT_TRUE(args.ok());
    for (const auto& value : *args) seen.push_back(value->AsString());
    // Copies the pointers, not the values, so the release on the next line shows in kept as well.
    kept = *args;
    for (const auto& value : *args) value->Dispose();
  });
  const struct {
    const char* call;
    std::vector<std::string> seen;
  } cases[] = {
      {"peekAll()", {}},
      {"peekAll('a', 2)", {"a", "2"}},
      {"peekAll(1, 2, 3, 4, 5, 'six')", {"1", "2", "3", "4", "5", "six"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // The callback appends to seen but replaces kept, so only seen needs clearing between rows.
    seen.clear();
    Eval(c.call);
    EXPECT_EQ(seen, c.seen);
    ASSERT_EQ(kept.size(), c.seen.size());
    for (const auto& value : kept) {
      EXPECT_TRUE(value->Disposed());
      EXPECT_EQ(value->AsString(), "");
    }
  }
}

// A listener that removes (disposes) itself while it runs must not wait for its own call.
TEST_F(EngineTest, ListenerDisposingItselfDuringItsCall) {
  // Declared ahead of the callback, which captures it by reference; it is filled in before the
  // first call.
  jsengine::FunctionPtr listener;
  int runs = 0;
  auto remove = Install("removeSelf", [&](FunctionCallbackInfo&) {
    ++runs;
    listener->Dispose();
  });
  auto fn_value = Must(Run("(function() { removeSelf(); return 'done'; })"));
  auto fn = fn_value->CastToFunction();
  ASSERT_TRUE(fn.ok());
  listener = *fn;
  auto global = ctx_->Global();
  // The script function calls removeSelf, which disposes the very function being called. The
  // running call still ends normally with 'done', and the next call fails without raising the
  // count.
  auto result = listener->Call(ctx_, *global, {});
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ((*result)->AsString(), "done");
  EXPECT_TRUE(listener->Disposed());
  EXPECT_FALSE(listener->Call(ctx_, *global, {}).ok());
  EXPECT_EQ(runs, 1);

  // The same for a host function disposing itself from inside its own callback.
  jsengine::FunctionPtr self;
  // Install's result is stored in self before any script can call the function, so the callback
  // finds it set.
  self = Install("selfDisposing", [&](FunctionCallbackInfo& info) {
    self->Dispose();
    info.SetReturnInt32(9);
  });
  // A result set after the disposal still reaches the script, since this call was already under
  // way; the call after it gets undefined.
  EXPECT_EQ(Eval("selfDisposing()"), "9");
  EXPECT_EQ(Eval("typeof selfDisposing === 'function' && selfDisposing()"), "undefined");
}

}  // namespace
}  // namespace jsengine_test
