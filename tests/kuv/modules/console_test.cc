/*
 * Tests the console module in both directions: a script's call is logged at its level and sent to
 * the platform with the extension id as first parameter, and a platform's call is logged and sent
 * out again. Log lines pass through a bounded queue that a task on the script pool writes out, so
 * the tests wait for log text instead of reading it at once. Two flood tests hold up that path,
 * one by taking the pool's threads and one with a pipe nobody reads, and check that the script
 * still returns and that its lines are accounted for.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "kuv/modules/builtin_console_mod.h"
#include "kuv/script/script_task_queue.h"
#include "module_fixture.h"
#include "support/pool_blocker.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/file.h"

namespace kuv {
namespace {

using ConsoleModuleTest = BuiltinModuleTest;

TEST_F(ConsoleModuleTest, EachFunctionLogsAtItsLevelAndNotifiesThePlatform) {
  Load("console");
  struct Case {
    const char* call;
    const char* line;
    const char* notice;
  };
  // The log line and the message are made separately from the same arguments: the log takes their
  // text, the message their JSON. Trailing blanks are cut from the log line, so a call without
  // arguments ends at the colon, and "  padded  " keeps its two leading blanks after the separator
  // but loses the last two. The message keeps the string whole.
  const Case cases[] = {
      {R"(console.log("hi", 3, {a: "<"}, [1, "x"]))",
       "INFO  ext/console: console.log: hi, 3, [object Object], 1,x\n",
       R"({"method":"console.log","params":["ext","hi",3,{"a":"\u003c"},[1,"x"]]})"},
      {"console.log()", "INFO  ext/console: console.log:\n",
       R"({"method":"console.log","params":["ext"]})"},
      // What JSON has no form for still reaches the platform, as null.
      {R"(console.info(undefined, null, () => 1, Symbol.iterator.description))",
       "INFO  ext/console: console.info: undefined, null, () => 1, Symbol.iterator\n",
       R"({"method":"console.info","params":["ext",null,null,null,"Symbol.iterator"]})"},
      {"console.debug(1.5, true)", "INFO  ext/console: console.debug: 1.5, true\n",
       R"({"method":"console.debug","params":["ext",1.5,true]})"},
      {R"(console.warn("careful"))", "WARN  ext/console: console.warn: careful\n",
       R"({"method":"console.warn","params":["ext","careful"]})"},
      {R"(console.error("  padded  "))", "ERROR ext/console: console.error:   padded\n",
       R"({"method":"console.error","params":["ext","  padded  "]})"},
      {R"(kuv.console.trace("t"))", "INFO  ext/console: console.trace: t\n",
       R"({"method":"console.trace","params":["ext","t"]})"},
      {"console.clear()", "INFO  ext/console: console.clear:\n",
       R"({"method":"console.clear","params":["ext"]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(c.call), "undefined") << c.call;
    // Taking the message before the next call keeps the cases in step, as a leftover message would
    // be compared with the following case.
    EXPECT_EQ(client_->WaitForMessage(5s), c.notice) << c.call;
    EXPECT_TRUE(WaitForLog(c.line)) << c.call;
  }
  EXPECT_EQ(Eval("console === kuv.console && console.log === kuv.console.log"), "true");
  EXPECT_EQ(Eval("Object.keys(console)"),
            R"(["log","info","debug","warn","error","trace","clear"])");
}

TEST_F(ConsoleModuleTest, ArgumentsWithoutTextOrJSONThrowAndSendNothing) {
  Load("console");
  struct Case {
    const char* call;
    const char* thrown;
  };
  // A symbol fails at the conversion to text, before JSON is tried. The BigInt and the cyclic
  // object do have a text and fail only as JSON. The index in the message counts from zero, so 2n
  // in console.warn(1, 2n) is reported as 1.
  const Case cases[] = {
      {"console.log(Symbol('s'))",
       "ext/console: console.log: failed to convert v8 parameters to strings: convert 0: v8: "
       "failed to convert value to string: test.js:1:"},
      {"console.warn(1, 2n)",
       "ext/console: console.warn: failed to convert arguments to json: "
       "failed to convert v8 parameters to native objects: 1: "},
      {"var c = {}; c.c = c; console.error(c)",
       "ext/console: console.error: failed to convert arguments to json: "},
  };
  for (const Case& c : cases) {
    const std::string result =
        Eval(std::string("try { ") + c.call + "; 'no throw' } catch (e) { e.message }");
    // Only the start of the message is compared, since what follows is the engine's own wording.
    EXPECT_THAT(result, testing::HasSubstr(c.thrown)) << c.call;
    // The text that is thrown is also logged, once, as an error, even when the failed call was a
    // log or a warn.
    EXPECT_EQ(LogCount(std::string("ERROR ") + c.thrown), 1u) << Log();
  }
  EXPECT_TRUE(client_->ReceivedNothingFor(200ms));
}

TEST_F(ConsoleModuleTest, PlatformCallsAreLoggedAndPassedOnWithoutAnswer) {
  Load("console");
  // Parameters from the platform are logged as the JSON they came in: "hi" keeps its quotes and
  // 1e2 its spelling, where a script's call would log hi bare. The first parameter names the
  // receiver and is left out of the line.
  client_->SendText(
      R"({"method":"console.log","params":["ext","hi",3,1e2,{"b":[true]}],"id":"7"})");
  EXPECT_TRUE(WaitForLog(R"(INFO  ext/console: console.log: "hi", 3, 1e2, {"b":[true]})"
                         "\n"));
  // The message passed on has no id, so it is a notification even though the call came as a
  // request.
  EXPECT_EQ(client_->WaitForMessage(5s),
            R"({"method":"console.log","params":["ext","hi",3,1e2,{"b":[true]}]})");
  client_->SendText(R"({"method":"console.error","params":["ext"]})");
  EXPECT_TRUE(WaitForLog("ERROR ext/console: console.error:\n"));
  EXPECT_EQ(client_->WaitForMessage(5s), R"({"method":"console.error","params":["ext"]})");
  // No reply to the request with an id.
  EXPECT_TRUE(client_->ReceivedNothingFor(200ms));
}

TEST_F(ConsoleModuleTest, UnloadTakesTheObjectsAndTheHandlersAway) {
  auto console = Load("console");
  // The script's variable keeps the function alive past the unload. Calling it then returns
  // undefined, which shows as null inside the JSON array.
  Eval("var kept = console.log;");
  Unload(console);
  EXPECT_EQ(Eval("[typeof console, typeof kuv.console, kept('x')]"),
            R"(["undefined","undefined",null])");
  client_->SendText(R"({"method":"console.log","params":["ext","gone"],"id":"9"})");
  EXPECT_TRUE(WaitForLog("no listener for receiver [ext]"));
  EXPECT_EQ(LogCount("gone"), 0u) << Log();
  EXPECT_TRUE(client_->ReceivedNothingFor(100ms));
}

// Enough lines to fill the queue twice: the flood has to make room at least once.
constexpr int kFloodLines = 2 * static_cast<int>(ModuleConsoleInstance::kMaxPendingLines) + 5;

// The closing 'done' is the script's value and comes back from Eval with JSON quotes; it shows
// that the loop ran to its end and did not throw.
std::string FloodScript() {
  return "for (let i = 0; i < " + std::to_string(kFloodLines) +
         "; i++) console.log('line', i); 'done'";
}

// In the engine the script pool's threads may all wait for the engine lock that a
// logging script holds: the drain task cannot start, and the script writes its lines
// out itself instead of waiting for it.
TEST_F(ConsoleModuleTest, AFloodWhileThePoolIsTakenIsWrittenOutByTheScript) {
  Load("console");
  auto blocker = std::make_unique<testsupport::PoolBlocker>(ScriptWorkerPool());
  // The flood may start only when no thread is free, otherwise the drain task could run and the
  // script would not have to write anything itself.
  ASSERT_TRUE(blocker->AllTaken(20s));
  // Runs on a thread of its own, so that a script that hangs shows as a timeout here.
  auto flood = std::async(std::launch::async, [&] { return Eval(FloodScript()); });
  const bool returned = flood.wait_for(20s) == std::future_status::ready;
  // Frees the pool before the result is fetched: if the script did wait for the pool, get() would
  // otherwise block for good instead of letting the test report it.
  blocker.reset();
  EXPECT_TRUE(returned) << "the flood waited for the script pool";
  EXPECT_EQ(flood.get(), R"("done")");
  // Every line reaches the log once, in call order, the last ones through the drain
  // task once the pool is free again.
  const std::string last = "console.log: line, " + std::to_string(kFloodLines - 1) + "\n";
  ASSERT_TRUE(WaitForLog(last, 20s));
  const std::string log = Log();
  EXPECT_EQ(testsupport::CountOf(log, "ext/console: console.log: line, "),
            static_cast<size_t>(kFloodLines));
  size_t previous = 0;
  // Samples the start, the middle and the end. The text searched for includes the line break, so
  // "line, 1" cannot match "line, 10", and offsets that do not fall show that call order was kept.
  for (const int i : {0, 9'999, 10'000, 10'001, 20'000, kFloodLines - 1}) {
    const size_t at = log.find("console.log: line, " + std::to_string(i) + "\n");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GE(at, previous) << i;
    previous = at;
  }
}

// A log that does not take lines (a standard error no one reads) holds up the writer:
// a script that logs on waits for room a bounded time, then its lines are dropped, and
// the log says how many once it takes lines again.
TEST_F(ConsoleModuleTest, AFloodThatTheLogDoesNotTakeIsDroppedAfterABoundedWait) {
  // A pipe holds a limited number of bytes. With the read end open but unread, writing to it
  // blocks once it is full, which is the stall this test needs; with the read end closed, writing
  // would fail instead.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  util::FileDescriptor read_end(pipe_fds[0]);
  util::FileDescriptor write_end(pipe_fds[1]);
  util::LoggerOptions options;
  options.stderr_fd = write_end.get();
  util::Result<std::shared_ptr<util::Logger>> stalled =
      util::NewLogger(dir_.Join("stalled"), /*development=*/true, options);
  ASSERT_TRUE(stalled.ok()) << stalled.error().Message();
  std::shared_ptr<IModuleLoader> loader = NewLoader("console");
  // Built by hand because this module context needs the stalled logger.
  std::shared_ptr<ModuleContext> context = NewModuleContext(script_, *loader, {}, *stalled);
  auto instance = loader->Load(context, {});
  ASSERT_TRUE(instance.ok()) << instance.error().Message();
  loaded_.push_back(*instance);

  const auto start = std::chrono::steady_clock::now();
  auto flood = std::async(std::launch::async, [&] { return Eval(FloodScript()); });
  const bool returned = flood.wait_for(20s) == std::future_status::ready;
  // Taken before the reader below starts, so it measures the script against a log that is still
  // stalled.
  const auto took = std::chrono::steady_clock::now() - start;
  // The log takes lines again.
  std::atomic<bool> reading = true;
  std::thread reader([&] {
    char buffer[65536];
    while (reading) {
      // The poll gives up after 20 ms so that the loop can see the flag change. A plain read would
      // block on an empty pipe, because the write end stays open for the whole test.
      pollfd ready{read_end.get(), POLLIN, 0};
      if (::poll(&ready, 1, 20) > 0 && ::read(read_end.get(), buffer, sizeof buffer) <= 0) break;
    }
  });
  EXPECT_TRUE(returned) << "the flood waited for a log that takes nothing";
  EXPECT_EQ(flood.get(), R"("done")");
  // The limit allows one wait for the whole flood plus slack for a slow machine, so the wait must
  // not be paid again for line after line.
  EXPECT_LT(took, ModuleConsoleInstance::kMaxRoomWait + 10s);

  const std::string logs = dir_.Join("stalled");
  std::string text;
  const bool told = testsupport::WaitUntil(
      [&] {
        // The log files are read again from the start on each try, so the text must be emptied
        // first or lines would be counted more than once.
        text.clear();
        for (const auto& entry : std::filesystem::directory_iterator(logs)) {
          text += testsupport::ReadFile(entry.path().string());
        }
        return text.find(" lines dropped: the log did not take them within 2000 ms") !=
               std::string::npos;
      },
      20s);
  ASSERT_TRUE(told);
  // The flood logs at INFO only, so the first WARN line of this module is the notice. The number
  // follows the prefix directly, and stoul stops at the blank after it.
  const size_t at = text.find("WARN  ext/console: ");
  ASSERT_NE(at, std::string::npos);
  const size_t dropped = std::stoul(text.substr(at + std::string("WARN  ext/console: ").size()));
  const size_t written = testsupport::CountOf(text, "ext/console: console.log: line, ");
  EXPECT_GT(dropped, 0u);
  // A line is either written or counted as dropped, never both and never lost without a trace. The
  // sum also needs a single notice to hold the full number.
  EXPECT_EQ(written + dropped, static_cast<size_t>(kFloodLines));
  // Unloaded while the reader is still emptying the pipe, so that lines still to be written cannot
  // block on it. Only then is the reader told to stop.
  Unload(*instance);
  reading = false;
  reader.join();
}

TEST_F(ConsoleModuleTest, LoaderDeclaresNoPermissions) {
  auto loader = NewLoader("console");
  const ModuleManifest& manifest = loader->GetManifest();
  EXPECT_EQ(manifest.manifest_version, "mod-v1");
  EXPECT_EQ(manifest.name, "Console");
  EXPECT_EQ(manifest.version, "1.0.1");
  EXPECT_EQ(manifest.description, "Provides access to console");
  EXPECT_EQ(manifest.author, "KUV");
  EXPECT_TRUE(manifest.permissions.empty());
  EXPECT_TRUE(loader->GetPermissions().empty());
  EXPECT_EQ(loader->GetState(), ModuleState{.id = "console"});
}

}  // namespace
}  // namespace kuv
