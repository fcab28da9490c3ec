/*
 * Checks what an engine failure looks like to native code. Tests with an isolate run, compile or
 * parse bad input and take the Exception out of the returned error with util::As, to compare its
 * fields with the final message. The ExceptionText tests fill an ExceptionInfo by hand and check
 * only how ErrorText composes it. The rest cover stack capture, termination and running a script
 * for its effects alone.
 */
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "jsengine/engine_access.h"
#include "jsengine/v8_api.h"

namespace jsengine_test {
namespace {

using jsengine::Exception;

TEST_F(EngineTest, UncaughtErrorCarriesOriginLineAndColumn) {
  auto result = Run("\n  throw new Error('boom')", "a.js");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "v8: failed to run script: a.js:2:2 Uncaught Error: boom");
  const Exception* exception = util::As<Exception>(result.error());
  ASSERT_NE(exception, nullptr);
  const jsengine::ExceptionInfo& info = exception->info();
  EXPECT_EQ(info.exception, "");
  EXPECT_EQ(info.message, "Uncaught Error: boom");
  EXPECT_EQ(info.origin, "a.js");
  EXPECT_EQ(info.line_number, 2);
  EXPECT_EQ(info.start_column, 2);
  EXPECT_EQ(info.end_column, 3);
  EXPECT_EQ(info.start_position, 3);
  // Frames are recorded only when capture is switched on for the isolate, as
  // CapturedStackFramesCountFromOne does.
  EXPECT_TRUE(info.stack.empty());
  EXPECT_FALSE(info.has_terminated);
  EXPECT_TRUE(info.can_continue);
}

// Running for effects alone keeps what the script did and reports a throw as a plain run
// does, and leaves no value behind that would need the isolate again.
TEST_F(EngineTest, RunningForEffectsKeepsTheEffectsAndReportsAThrow) {
  auto effects =
      jsengine::NewScriptWithOrigin(iso_, ctx_, "globalThis.ran = 41 + 1", "a.js", false);
  ASSERT_TRUE(effects.ok());
  // Counted after the script object exists, so the comparison covers only what RunForEffects
  // itself leaves behind. Eval has to wait until after the second count, as it makes a value of
  // its own.
  const std::size_t before = jsengine::internal::LiveCellCount();
  EXPECT_FALSE((*effects)->RunForEffects(ctx_));
  EXPECT_EQ(jsengine::internal::LiveCellCount(), before);
  EXPECT_EQ(Eval("ran"), "42");
  (*effects)->Dispose();

  auto throws = jsengine::NewScriptWithOrigin(iso_, ctx_, "throw new Error('boom')", "b.js", false);
  ASSERT_TRUE(throws.ok());
  EXPECT_EQ((*throws)->RunForEffects(ctx_).Message(),
            "v8: failed to run script: b.js:1:0 Uncaught Error: boom");
  (*throws)->Dispose();
}

TEST_F(EngineTest, ThrownValuesGiveTheirTextOnlyForPrimitives) {
  struct Case {
    const char* source;
    const char* exception;
    const char* message;
  };
  // When the thrown value has a text, it stands between the position and the message, as in
  // "a.js:1:0 42: Uncaught 42". A symbol is a primitive too, yet its text is left out, as it is
  // for objects.
  const Case cases[] = {
      {"throw 'plain'", "plain", "a.js:1:0 plain: Uncaught plain"},
      {"throw 42", "42", "a.js:1:0 42: Uncaught 42"},
      {"throw Symbol('s')", "", "a.js:1:0 Uncaught Symbol(s)"},
      {"throw {a: 1}", "", "a.js:1:0 Uncaught #<Object>"},
      {"throw new TypeError('t')", "", "a.js:1:0 Uncaught TypeError: t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto result = Run(c.source, "a.js");
    ASSERT_FALSE(result.ok());
    const Exception* exception = util::As<Exception>(result.error());
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->info().exception, c.exception);
    EXPECT_EQ(exception->ErrorText(), c.message);
  }
}

TEST_F(EngineTest, SyntaxErrorNamesOriginAndLine) {
  auto script = jsengine::NewScriptWithOrigin(iso_, ctx_, "let a = 1;\nlet b = 2;\nlet = = 3;",
                                              "file.js", false);
  ASSERT_FALSE(script.ok());
  // The check stops after the line number, so the column and the engine's wording are not fixed
  // here.
  EXPECT_TRUE(
      script.error().Message().starts_with("v8: failed to compile script with origin: file.js:3:"))
      << script.error().Message();
  const Exception* exception = util::As<Exception>(script.error());
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->info().line_number, 3);
  EXPECT_EQ(exception->info().origin, "file.js");
  EXPECT_NE(exception->info().message.find("SyntaxError"), std::string::npos);
}

// Messages made without a script have no resource name: no "undefined:1:3" prefix.
TEST_F(EngineTest, MessagesWithoutScriptHaveNoOrigin) {
  auto parsed = jsengine::NewValueJSON(iso_, ctx_, "{,}");
  ASSERT_FALSE(parsed.ok());
  const Exception* exception = util::As<Exception>(parsed.error());
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->info().origin, "");
  // The expected text is built from the exception's own message, which ties the two together
  // without fixing the parser's wording.
  EXPECT_EQ(parsed.error().Message(),
            "v8: failed to create value from json: " + exception->info().message);
  EXPECT_TRUE(exception->info().message.starts_with("Uncaught SyntaxError"))
      << exception->info().message;

  auto symbol = Must(Run("Symbol('x')"));
  // The symbol itself is valid; the implicit conversion to a string throws. No script position is
  // involved, so the message follows the prefix directly.
  auto text = symbol->ToString(ctx_);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(),
            "v8: failed to convert value to string: Uncaught TypeError: Cannot convert a Symbol "
            "value to a string");
}

TEST(ExceptionText, JoinsMessageExceptionAndOrigin) {
  struct Case {
    const char* exception;
    const char* message;
    const char* origin;
    const char* want;
  };
  const Case cases[] = {
      {"", "Uncaught Error: x", "f.js", "f.js:4:7 Uncaught Error: x"},
      {"str", "Uncaught str", "f.js", "f.js:4:7 str: Uncaught str"},
      {"str", "", "", "str"},
      {"", "msg", "", "msg"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    jsengine::ExceptionInfo info;
    info.exception = c.exception;
    info.message = c.message;
    info.origin = c.origin;
    info.line_number = 4;
    info.start_column = 7;
    EXPECT_EQ(Exception(info).ErrorText(), c.want);
  }
}

// A terminated script leaves no message: the text says that it was stopped, and at
// which limit when one was reached.
TEST(ExceptionText, TerminationNamesItsCause) {
  using jsengine::TerminationCause;
  struct Case {
    TerminationCause cause;
    int64_t limit;
    const char* want;
  };
  // Heap limits are in bytes and run time limits in nanoseconds. 128 << 20 bytes is a whole number
  // of MiB and prints as "128 MiB", while 1000 bytes is not and prints as bytes. Likewise
  // 10'000'000'000 ns prints as "10 s" and 300'000'000 ns as "300 ms". A limit of 0 leaves the
  // number out.
  const Case cases[] = {
      {TerminationCause::kRequested, 0, "execution terminated"},
      {TerminationCause::kHeapLimit, int64_t{128} << 20,
       "execution terminated: the isolate reached its heap limit of 128 MiB"},
      {TerminationCause::kHeapLimit, 1000,
       "execution terminated: the isolate reached its heap limit of 1000 bytes"},
      {TerminationCause::kHeapLimit, 0, "execution terminated: the isolate reached its heap limit"},
      {TerminationCause::kRunTimeLimit, 10'000'000'000,
       "execution terminated: the script ran longer than 10 s without returning"},
      {TerminationCause::kRunTimeLimit, 300'000'000,
       "execution terminated: the script ran longer than 300 ms without returning"},
      {TerminationCause::kRunTimeLimit, 0,
       "execution terminated: the script ran past its run time limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    jsengine::ExceptionInfo info;
    info.has_terminated = true;
    info.termination_cause = c.cause;
    info.termination_limit = c.limit;
    EXPECT_EQ(Exception(info).ErrorText(), c.want);
  }
}

TEST_F(EngineTest, CapturedStackFramesCountFromOne) {
  // The lock supplies the raw isolate pointer for the two engine calls and is held across Run,
  // which enters the same isolate on this thread.
  jsengine::IsolateReadLock lock(iso_);
  v8_isolateSetCaptureStackTraceForUncaughtExceptions(lock.ptr(), true, 10);
  auto result = Run("function inner() {\n  throw new Error('deep');\n}\ninner();", "s.js");
  // Capture is switched off before the first ASSERT, since a failed ASSERT would leave the test at
  // once and skip it.
  v8_isolateSetCaptureStackTraceForUncaughtExceptions(lock.ptr(), false, 0);
  ASSERT_FALSE(result.ok());
  const Exception* exception = util::As<Exception>(result.error());
  ASSERT_NE(exception, nullptr);
  // A reference into the exception that result owns, so result has to outlive it.
  const auto& stack = exception->info().stack;
  ASSERT_EQ(stack.size(), 2u);
  EXPECT_EQ(stack[0].origin, "s.js");
  EXPECT_EQ(stack[0].function, "inner");
  EXPECT_EQ(stack[0].line_number, 2);
  // Frame columns count from one, unlike start_column: two spaces and "throw " take eight
  // characters, so "new" begins at column 9.
  EXPECT_EQ(stack[0].column, 9);  // the "new Error" expression
  EXPECT_EQ(stack[1].function, "");
  EXPECT_EQ(stack[1].line_number, 4);
}

TEST_F(EngineTest, TerminationIsReportedAsTerminated) {
  auto result = Run("1");  // warm up
  ASSERT_TRUE(result.ok());
  (*result)->Dispose();
  // The host function asks for termination from inside the run. The endless loop after it would
  // never finish by itself, so the run can return only because the request takes effect.
  Install("stop",
          [](jsengine::FunctionCallbackInfo& info) { info.Isolate()->TerminateExecution(); });
  auto stopped = Run("stop(); for (;;) {}");
  ASSERT_FALSE(stopped.ok());
  const Exception* exception = util::As<Exception>(stopped.error());
  ASSERT_NE(exception, nullptr);
  EXPECT_TRUE(exception->info().has_terminated);
  // A terminated run differs from a thrown error, for which can_continue is true and
  // has_terminated false.
  EXPECT_FALSE(exception->info().can_continue);
  EXPECT_EQ(stopped.error().Message(), "v8: failed to run script: execution terminated");
  // The isolate takes scripts again once the terminated one has returned.
  EXPECT_EQ(Eval("2 + 2"), "4");
}

}  // namespace
}  // namespace jsengine_test
