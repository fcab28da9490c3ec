// The built control process, run the way a user runs it: defaults, a working folder of
// its own, a temporary HOME, and requests over loopback to the address it prints.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "control_fixture.h"
#include "support/fake_agent.h"
#include "support/fake_http_server.h"
#include "support/fifo.h"
#include "support/temp_dir.h"
#include "support/test_scale.h"
#include "support/wait_until.h"
#include "sysutil/launch_config.h"
#include "sysutil/machine_info.h"
#include "util/http_client.h"

#ifdef KUV_CONTROL_BINARY

namespace control {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::Reply;

// Also bounds the starts that are expected to fail and those that have to sit out a stuck script's
// 10 s run limit, so it has to stay well above 10 s.
constexpr std::chrono::seconds kStartLimit{20};
// Has to stay above the process's own 4 s shutdown deadline; the second left over is slack for the
// process to end.
constexpr std::chrono::seconds kExitLimit{5};

// Each test gets a fresh temporary folder, but all starts within one test share its working
// folder. A second start therefore finds the library, launch file, logs and analytics batches that
// the first one left, which several tests depend on.
class BinaryTest : public testing::Test {
 protected:
  void SetUp() override {
    // A machine with a real local agent would lead the process to the real store.
    if (std::filesystem::exists(sysutil::kAgentLockFile)) {
      // The macro returns from SetUp at once and the test body is not run, so the folders below
      // are not needed in that case.
      GTEST_SKIP() << "a local agent runs on this machine";
    }
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(work());
    dir_.WriteFile("work/static/index.html", "<html>index</html>");
    dir_.WriteFile("work/static/swagger/index.html", "<html>swagger</html>");
    // The port 5000 here is only a placeholder: the first test expects the served copy to name the
    // port the process really listens on.
    dir_.WriteFile("work/static/openapi/openapi.yaml",
                   "servers:\n  - url: http://127.0.0.1:5000\n");
  }

  // These paths all hang off dir_. SetUp creates home and work but not data, so a test can tell
  // from the existence of data() whether the process got as far as making anything.
  std::string home() const { return dir_.Join("home"); }
  std::string work() const { return dir_.Join("work"); }
  std::string data() const { return dir_.Join("work/data"); }
  std::string stderr_path() const { return dir_.Join("stderr.txt"); }

  // Runs the binary in work() with an environment of just HOME and PATH, so that settings of the
  // user who runs the tests do not leak in. Empty args mean the defaults.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args = {}) {
    // getenv gives null when PATH is unset, and a std::string must not be built from null, hence
    // the fallback to an empty value below.
    const char* path = std::getenv("PATH");
    auto child = std::make_unique<ChildProcess>(
        KUV_CONTROL_BINARY, args, work(),
        std::vector<std::string>{"HOME=" + home(), std::string("PATH=") + (path ? path : "")},
        stderr_path());
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(child->started());
    return child;
  }

  // Starts with the defaults and returns the port it announced.
  uint16_t StartServing(std::unique_ptr<ChildProcess>* child) {
    *child = Start();
    // The address is the first line on standard output and comes once the process serves, so
    // reading it doubles as waiting for the start. Without a line, the failure message shows what
    // went to standard error.
    const std::optional<std::string> line = (*child)->ReadLine(kStartLimit);
    EXPECT_TRUE(line.has_value()) << testsupport::ReadFile(stderr_path());
    // Zero stands for failure in this helper; callers compare the port with 0 before they use it.
    if (!line) return 0;
    // The match keeps iterators into *line rather than copies, so line has to stay alive and
    // unchanged until the port is taken out.
    std::smatch match;
    EXPECT_TRUE(std::regex_match(*line, match, std::regex(R"(127\.0\.0\.1:(\d+))"))) << *line;
    return match.empty() ? 0 : static_cast<uint16_t>(std::stoi(match[1]));
  }

  // Joins the log files of all runs so far, in no fixed order, so tests may count or search lines
  // but not compare positions between runs. The iterator throws if the folder does not exist yet.
  std::string Log() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(data() + "/logs")) {
      text += testsupport::ReadFile(entry.path().string());
    }
    return text;
  }

  // Joins the analytics batches in name order. Tests cut the text at the length of an earlier
  // result to see only what a later run added, which works as long as old batches stay unchanged
  // and new names sort after them.
  std::string Saved() const {
    std::string text;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data() + "/analytics")) {
      // Other files in the folder are left out, as they would shift the text that callers cut by
      // length.
      if (entry.path().filename().string().starts_with("batch-")) names.push_back(entry.path());
    }
    // Directory iteration has no defined order; without the sort the earlier text would not
    // reliably be a prefix of the later one.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) text += testsupport::ReadFile(name);
    return text;
  }

  // Installs the enabled extension "stuck" with one script and the modules of
  // `modules_json`, the library listing it alone.
  void WriteStuckExtension(const std::string& modules_json, const std::string& script) const {
    // The pieces are pasted together without JSON escaping, so modules_json has to be valid JSON
    // by itself and the temporary path must hold no quotes or backslashes.
    dir_.WriteFile("work/data/extensions/stuck/manifest.json",
                   R"({"manifest_version":"kuv-v1","name":"Stuck","version":"1.0.0",)"
                   R"("scripts":["main.js"],"modules":)" +
                       modules_json + "}");
    dir_.WriteFile("work/data/extensions/stuck/main.js", script);
    dir_.WriteFile("work/data/library.json",
                   R"({"manifest_version":"lib-v1","modules":[],"extensions":[{"state":{"id":)"
                   R"("stuck","path":")" +
                       work() + R"(/data/extensions/stuck","enabled":true}}]})");
  }

  std::string LauncherID() const {
    const std::string launch = testsupport::ReadFile(data() + "/launch.json");
    // As in StartServing, the match points into launch, which therefore has to be a named string
    // and not a temporary.
    std::smatch match;
    // The 36 characters are a UUID's 32 hex digits and 4 hyphens. The raw string needs the "re"
    // delimiter because the pattern itself contains a parenthesis followed by a quote, which would
    // end a plain one.
    EXPECT_TRUE(std::regex_search(launch, match, std::regex(R"re("id": "([0-9a-f-]{36})")re")))
        << launch;
    return match.empty() ? "" : match[1].str();
  }

  // A fixture member outlives the locals of the test body, so the child process objects are gone
  // before this folder is.
  testsupport::TempDir dir_;
};

// A refused connection or a time-out comes back as a result that is not ok, so tests check ok()
// before they read the status or body. One of them counts on the failure to show that nothing
// listens.
util::Result<util::HttpResponse> Get(uint16_t port, const std::string& path) {
  util::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.timeout = std::chrono::seconds(10);
  return util::DoHttpRequest(request);
}

TEST_F(BinaryTest, ServesOnItsAnnouncedAddressAndEndsOnTerminate) {
  std::unique_ptr<ChildProcess> child;
  const uint16_t port = StartServing(&child);
  ASSERT_NE(port, 0);

  util::Result<util::HttpResponse> ping = Get(port, "/v1/status/ping");
  ASSERT_TRUE(ping.ok()) << ping.error().Message();
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, R"({"message":"pong"})");
  util::Result<util::HttpResponse> openapi = Get(port, "/openapi/openapi.yaml");
  ASSERT_TRUE(openapi.ok()) << openapi.error().Message();
  // SetUp wrote this file with port 5000, so finding the announced port shows the document is
  // rewritten when served.
  EXPECT_THAT(openapi->body, HasSubstr("- url: http://127.0.0.1:" + std::to_string(port) + "\n"));
  util::Result<util::HttpResponse> index = Get(port, "/");
  ASSERT_TRUE(index.ok()) << index.error().Message();
  EXPECT_EQ(index->body, "<html>index</html>");

  const auto stop = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(kExitLimit), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, kExitLimit);
  // StartServing has already consumed the address line, so an empty rest means nothing else was
  // written to standard output during the run.
  EXPECT_EQ(child->ReadRest(std::chrono::seconds(1)), "") << "the address is all it writes there";

  // Read only after the process has ended, so that the lines of the shutdown are in the file too.
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Starting web server on 127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(log, HasSubstr("\"/v1/status/ping\""));
  EXPECT_THAT(log, HasSubstr(" INFO  Received terminated\n"));
  EXPECT_THAT(log, HasSubstr(" WARN  launcher ID not found\n"));
  // Every line carries the time and a level, or the standard log's prefix.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} (ERROR|WARN |INFO ) )")));
  // Position 0 means standard error begins with the same text as the log. In a line of the form
  // matched above, the time, zone and level take 32 characters, so 40 of them also cover the start
  // of the message.
  EXPECT_EQ(testsupport::ReadFile(stderr_path()).find(log.substr(0, 40)), 0u)
      << "every log line also goes to standard error";

  const std::string saved = Saved();
  const std::string id = LauncherID();
  // Ties the analytics user to launch.json: the user id is "launcher-" followed by the id saved
  // there.
  EXPECT_THAT(saved, HasSubstr(R"({"type":"identify","value":{"user_id":"launcher-)" + id));
  for (const char* event :
       {"control.system.create", "control.system.start", "control.system.close"}) {
    // The quote after the event name keeps a longer identifier with the same beginning from being
    // counted.
    EXPECT_EQ(CountOf(saved, std::string(R"("identifier":")") + event + "\""), 1u) << event;
  }
  EXPECT_THAT(saved, HasSubstr(R"("ended":true)"));
  // The folders of the data directory.
  for (const char* entry : {"logs", "analytics", "launch.json"}) {
    EXPECT_TRUE(std::filesystem::exists(data() + "/" + entry)) << entry;
  }
}

TEST_F(BinaryTest, SecondStartKeepsTheLauncherIdAndTwoInterruptsCloseOnce) {
  std::unique_ptr<ChildProcess> child;
  ASSERT_NE(StartServing(&child), 0);
  child->Signal(SIGINT);
  ASSERT_EQ(child->Wait(kExitLimit), 0);
  const std::string id = LauncherID();
  // Kept as the baseline whose length separates the first run's batches from the second's.
  const std::string first_saved = Saved();

  ASSERT_NE(StartServing(&child), 0);
  child->Signal(SIGINT);
  // Standard signals do not queue, so the process may see this one separately or merged with the
  // first. The expectations below hold either way: one log line and one close.
  child->Signal(SIGINT);
  EXPECT_EQ(child->Wait(kExitLimit), 0);
  EXPECT_EQ(LauncherID(), id);

  const std::string log = Log();
  // The log covers both runs, so a count of 1 means only the first start lacked an id and the
  // second one read it back.
  EXPECT_EQ(CountOf(log, "WARN  launcher ID not found"), 1u);
  EXPECT_EQ(CountOf(log, "INFO  Received interrupt"), 2u) << "one per run";
  // Skips the first run's events; without this the close of the first run would be counted as
  // well.
  const std::string second_saved = Saved().substr(first_saved.size());
  EXPECT_THAT(second_saved, HasSubstr(R"("user_id":"launcher-)" + id + "\""));
  EXPECT_EQ(CountOf(second_saved, R"("identifier":"control.system.close")"), 1u);
}

TEST_F(BinaryTest, ExitRouteClosesOnceAndEndsWithStatusZero) {
  std::unique_ptr<ChildProcess> child;
  const uint16_t port = StartServing(&child);
  ASSERT_NE(port, 0);
  // The server drops its connections while closing, so the reply may not arrive.
  static_cast<void>(Get(port, "/v1/system/exit"));
  EXPECT_EQ(child->Wait(kExitLimit), 0);
  // The port was free to answer before, so a failure here shows that the listening socket went
  // away with the process.
  EXPECT_FALSE(Get(port, "/v1/status/ping").ok()) << "nothing listens any more";

  // A signal would have been logged as "Received ...", so its absence shows that the route alone
  // brought about the close.
  EXPECT_THAT(Log(), Not(HasSubstr("Received")));
  const std::string saved = Saved();
  EXPECT_EQ(CountOf(saved, R"("identifier":"control.system.close")"), 1u);
  EXPECT_EQ(CountOf(saved, R"("identifier":"control.kuv.engine.dispose")"), 1u);
  EXPECT_THAT(saved, HasSubstr(R"("ended":true)"));
}

TEST_F(BinaryTest, LibraryEntriesThatFailAloneDoNotStopTheStartButAnUnreadableLibraryDoes) {
  // The library is valid JSON but names a module that cannot be loaded. That failure is logged and
  // the start goes on, unlike the truncated file further down.
  dir_.WriteFile("work/data/library.json",
                 R"({"manifest_version":"lib-v1","extensions":[],)"
                 R"("modules":[{"state":{"id":"kuv.nothing"},"permissions":null}]})");
  std::unique_ptr<ChildProcess> child;
  ASSERT_NE(StartServing(&child), 0);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(kExitLimit), 0);
  EXPECT_THAT(Log(),
              HasSubstr("ERROR failed to load extensions: failed to load module kuv.nothing"));

  // Cut off in the middle of the object, so the library as a whole cannot be parsed and the start
  // is given up with status 2.
  dir_.WriteFile("work/data/library.json", R"({"manifest_version":)");
  child = Start();
  EXPECT_EQ(child->Wait(kStartLimit), 2);
  // No address is printed by a start that fails, so a caller waiting for the line is not misled.
  EXPECT_EQ(child->ReadRest(std::chrono::seconds(1)), "");
  EXPECT_THAT(testsupport::ReadFile(stderr_path()),
              HasSubstr("failed to load extensions: failed to read library manifest: "));
}

// The counterpart of Get for requests with a method and a body. The JSON content type is sent even
// when the body is empty, as it is for cancel and start.
util::Result<util::HttpResponse> Send(uint16_t port, const std::string& method,
                                      const std::string& path, const std::string& body) {
  util::HttpRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.body = body;
  request.headers.emplace_back("Content-Type", "application/json");
  request.timeout = std::chrono::seconds(10);
  return util::DoHttpRequest(request);
}

// The installer's state once `done` matches its JSON text; the last text on time-out.
std::string WaitForInstaller(uint16_t port, const std::string& id, const std::string& done) {
  // Keeps the latest body received; a failed request leaves the earlier text in place, and the
  // result is empty if no request ever succeeded.
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // One request may take up to its own 10 s time-out and the deadline is checked only between
    // requests, so the wait can run somewhat past 30 s.
    util::Result<util::HttpResponse> state = Get(port, "/v1/extension-installer/" + id + "/state");
    if (state.ok()) last = state->body;
    // A plain substring search, so done has to be spelled as the server writes it, with no space
    // after the colon. A time-out is not reported here; the caller's check of the returned text
    // has to catch it.
    if (last.find(done) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return last;
}

// Asks for a new installer for path and returns its id, or an empty string after recording a
// failure. The path goes into the JSON unescaped.
std::string CreatePath(uint16_t port, const std::string& path) {
  util::Result<util::HttpResponse> created =
      Send(port, "POST", "/v1/extension-installer/create-path", R"({"path":")" + path + "\"}");
  EXPECT_TRUE(created.ok()) << created.error().Message();
  std::smatch match;
  // The order matters: the body may be read only when the request succeeded, and the short circuit
  // keeps the search from running otherwise.
  if (!created.ok() ||
      !std::regex_search(created->body, match, std::regex(R"re("id":"([a-p]+)")re"))) {
    ADD_FAILURE() << (created.ok() ? created->body : "no answer");
    return "";
  }
  return match[1].str();
}

// A package or a script that never opens (a FIFO) holds neither a phase, nor the engine,
// nor the shutdown; and a start with such a script in the library still serves.
TEST_F(BinaryTest, FilesThatNeverOpenHoldNothing) {
  // Opening a FIFO for reading blocks until something opens it for writing, so a plain open of
  // this path would hang the thread that tries it. The process is expected to reject the path as
  // not a regular file instead.
  const testsupport::Fifo package(dir_.Join("package.zip"), std::chrono::seconds(15));
  dir_.WriteFile("folder/manifest.json",
                 R"({"manifest_version":"kuv-v1","name":"Fifo","version":"1.0.0",)"
                 R"("scripts":["main.js"]})");
  const testsupport::Fifo script(dir_.Join("folder/main.js"), std::chrono::seconds(15));
  std::unique_ptr<ChildProcess> child;
  uint16_t port = StartServing(&child);
  ASSERT_NE(port, 0);

  const std::string refused = CreatePath(port, package.path());
  ASSERT_FALSE(refused.empty());
  // Waits for the installer to stop, then looks in that same reply for the reason, so the two
  // cannot come from different moments.
  EXPECT_THAT(WaitForInstaller(port, refused, R"("running":false)"),
              HasSubstr("open " + package.path() + ": not a regular file"));
  // Cancelling is expected to work on an installer that has already failed by itself.
  util::Result<util::HttpResponse> cancel =
      Send(port, "DELETE", "/v1/extension-installer/" + refused + "/cancel", "");
  ASSERT_TRUE(cancel.ok()) << cancel.error().Message();
  EXPECT_EQ(cancel->status, 200);

  const std::string in_place = CreatePath(port, dir_.Join("folder"));
  ASSERT_FALSE(in_place.empty());
  // Only the manifest is needed for this phase, so it completes although the script beside it
  // cannot be opened.
  EXPECT_THAT(WaitForInstaller(port, in_place, R"("metadata":true)"),
              HasSubstr(R"("running":false)"));
  ASSERT_TRUE(Send(port, "PUT", "/v1/extension-installer/" + in_place + "/start", "").ok());
  EXPECT_THAT(WaitForInstaller(port, in_place, R"("completed":true)"),
              HasSubstr(R"("completed":true)"));
  // The finish answers 200 even though the script fails to load; that failure shows up in the log
  // and in the library's enabled flag instead.
  util::Result<util::HttpResponse> finish =
      Send(port, "DELETE", "/v1/extension-installer/" + in_place + "/finish", "{}");
  ASSERT_TRUE(finish.ok()) << finish.error().Message();
  EXPECT_EQ(finish->status, 200) << finish->body;
  util::Result<util::HttpResponse> ping = Get(port, "/v1/status/ping");
  ASSERT_TRUE(ping.ok()) << ping.error().Message();
  EXPECT_EQ(ping->status, 200);

  auto stop = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(kExitLimit), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, kExitLimit);

  // The failed script disabled the extension; enabled again, every start loads it.
  const std::string library_path = data() + "/library.json";
  std::string library = testsupport::ReadFile(library_path);
  // The library file has a space after the colon while the HTTP replies have none, so the two
  // spellings in these tests are not interchangeable.
  const std::string disabled = R"("enabled": false)";
  ASSERT_NE(library.find(disabled), std::string::npos) << library;
  // Replaces the first match only, which is enough because the library holds just this one
  // extension.
  library.replace(library.find(disabled), disabled.size(), R"("enabled": true)");
  dir_.WriteFile("work/data/library.json", library);
  port = StartServing(&child);
  ASSERT_NE(port, 0);
  stop = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(kExitLimit), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, kExitLimit);
  // The logs of both runs are still in the folder, so each has to contribute exactly one line.
  EXPECT_EQ(CountOf(Log(), "open " + script.path() + ": not a regular file"), 2u)
      << "logged at the finish and at the second start";
  EXPECT_FALSE(package.released_a_reader());
  EXPECT_FALSE(script.released_a_reader());
}

// A start whose library holds an enabled extension with top-level code stuck inside an
// engine builtin, which no stop reaches: the start goes on past the run limit and prints
// its address, the routes answer, and the extension is saved disabled with the limit as
// its error, so that the next start does not wait for it again.
TEST_F(BinaryTest, AStartWithAStuckExtensionServesAndSavesItDisabled) {
  // The builtin compares 1 with each of 1e15 missing elements, all undefined, so it finds nothing
  // and in practice does not return. The script logs first, which is why it needs the console
  // module.
  WriteStuckExtension(
      R"({"console":{}})",
      "console.log('stuck now'); Array.prototype.includes.call({length: 1e15}, 1);");
  const std::string error = "scripts stopped: a script ran longer than 10 s without returning";

  std::unique_ptr<ChildProcess> child;
  // Returns only after the 10 s run limit has passed, so this test is slow by design and depends
  // on the 20 s of kStartLimit.
  const uint16_t port = StartServing(&child);
  ASSERT_NE(port, 0);
  util::Result<util::HttpResponse> state = Get(port, "/v1/extension/stuck/state");
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_EQ(state->status, 200);
  EXPECT_THAT(state->body, HasSubstr(R"("enabled":false)"));
  util::Result<util::HttpResponse> reason = Get(port, "/v1/extension/stuck/error");
  ASSERT_TRUE(reason.ok()) << reason.error().Message();
  EXPECT_THAT(reason->body, HasSubstr(error));
  // Checked while the process still runs: the disabled state has to be on disk already, not just
  // written at shutdown.
  EXPECT_THAT(testsupport::ReadFile(data() + "/library.json"), HasSubstr(R"("enabled": false)"));
  EXPECT_THAT(Log(), HasSubstr("ERROR extension stuck: " + error));

  const auto stop = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(kExitLimit), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, kExitLimit);
}

// An enabled extension whose onDisable listener gets stuck inside an engine builtin: a
// terminate ends the process with its whole close (the last analytics report comes after
// the engine's end), the extension is saved disabled with the limit as its error, and the
// next start and end are clean.
TEST_F(BinaryTest, AnEndWithAStuckListenerClosesWholeAndSavesItDisabled) {
  // The top-level code only registers the listener and returns, so this start is a normal one; the
  // script gets stuck when shutdown calls the listener.
  WriteStuckExtension(R"({"console":{},"runtime":{}})",
                      "kuv.runtime.onDisable.addListener(() => "
                      "Array.prototype.includes.call({length: 1e15}, 1));");
  const std::string error = "scripts stopped: a script ran longer than 10 s without returning";

  std::unique_ptr<ChildProcess> child;
  ASSERT_NE(StartServing(&child), 0);
  auto stop = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(kExitLimit), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, kExitLimit);
  EXPECT_THAT(testsupport::ReadFile(data() + "/library.json"), HasSubstr(R"("enabled": false)"));
  EXPECT_EQ(CountOf(Log(), "ERROR extension stuck: " + error), 1u) << Log();
  const std::string first_saved = Saved();
  EXPECT_EQ(CountOf(first_saved, R"("identifier":"control.system.close")"), 1u)
      << "the last report, after the engine's end";
  // The error goes into the analytics as well as the log, so it has to be reported before the last
  // batch is written.
  EXPECT_THAT(first_saved, HasSubstr(error));

  const uint16_t port = StartServing(&child);
  ASSERT_NE(port, 0);
  util::Result<util::HttpResponse> state = Get(port, "/v1/extension/stuck/state");
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_THAT(state->body, HasSubstr(R"("enabled":false)"));
  stop = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(kExitLimit), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, kExitLimit);
  // Still 1 over the logs of both runs: the extension was saved disabled, so its listener was not
  // there to get stuck at the second end.
  EXPECT_EQ(CountOf(Log(), "ERROR extension stuck: " + error), 1u)
      << "nothing stuck the second time";
  EXPECT_EQ(CountOf(Saved().substr(first_saved.size()), R"("identifier":"control.system.close")"),
            1u);
}

// Whether the process blocks the four shutdown signals, which it does from the first
// lines of main on (the mask in /proc is the main thread's).
bool BlocksShutdownSignals(pid_t pid) {
  // The kernel lists one field per line here, with the blocked signals as a hexadecimal mask after
  // "SigBlk:".
  std::istringstream status(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigBlk:")) continue;
    // Dropping 7 characters removes "SigBlk:", and stoull skips the tab that follows before it
    // reads the hex digits.
    const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      // Signal n is bit n-1: SIGHUP (1), SIGINT (2), SIGQUIT (3) and SIGTERM (15) give 0x1, 0x2,
      // 0x4 and 0x4000, so the mask has to contain 0x4007.
      if ((blocked & (1ULL << (signal - 1))) == 0) return false;
    }
    return true;
  }
  // Text without the field counts as not blocked, so the caller's polling simply tries again.
  return false;
}

// Each shutdown signal, at each moment of the process's life, ends it with status 0
// within the bound: before anything is made, while start-up waits on a script that never
// returns (whose run limit is far longer than the bound), and while it serves.
TEST_F(BinaryTest, ShutdownSignalsEndItWithStatusZeroAtAnyMoment) {
  const std::string extension = work() + "/data/extensions/spin";
  dir_.WriteFile("work/data/extensions/spin/manifest.json",
                 R"({"manifest_version":"kuv-v1","name":"Spin","version":"1.0.0",)"
                 R"("scripts":["main.js"],"modules":{"console":{}}})");
  // The log line comes before the endless loop so that the test can tell when the script is really
  // running.
  dir_.WriteFile("work/data/extensions/spin/main.js", "console.log('spinning now'); for (;;) {}");
  const std::string spinning_library =
      R"({"manifest_version":"lib-v1","modules":[],"extensions":[{"state":{"id":"spin","path":")" +
      extension + R"(","enabled":true}}]})";

  enum class Moment { kFirstLines, kStartUp, kServing };
  struct Case {
    Moment moment;
    int signal;
  };
  // Three moments times four signals give 12 runs, all in the same working folder.
  std::vector<Case> cases;
  for (const Moment moment : {Moment::kFirstLines, Moment::kStartUp, Moment::kServing}) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) cases.push_back({moment, signal});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + " at moment " +
                 std::to_string(static_cast<int>(c.moment)));
    // Without this, "spinning now" from an earlier case would end the wait at once and the signal
    // would come too soon. Removing a folder that does not exist is not an error.
    std::filesystem::remove_all(data() + "/logs");
    // Written anew for each case, so that no case depends on what the run before it saved; only
    // the start-up case gets the spinning script.
    dir_.WriteFile("work/data/library.json", c.moment == Moment::kStartUp
                                                 ? spinning_library
                                                 : R"({"manifest_version":"lib-v1"})");
    std::unique_ptr<ChildProcess> child;
    switch (c.moment) {
      case Moment::kFirstLines:
        child = Start();
        // A signal that arrives before the mask is set would kill the process by its default
        // action. Once blocked it stays pending until the process takes it, so the test waits for
        // exactly that point.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return BlocksShutdownSignals(child->pid()); },
                                           std::chrono::seconds(10)));
        break;
      case Moment::kStartUp:
        child = Start();
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
              // The folder check has to come first, since Log() throws while the folder is
              // missing.
              return std::filesystem::exists(data() + "/logs") &&
                     Log().find("spinning now") != std::string::npos;
            },
            kStartLimit));
        break;
      case Moment::kServing:
        ASSERT_NE(StartServing(&child), 0);
        break;
    }
    const auto sent = std::chrono::steady_clock::now();
    child->Signal(c.signal);
    EXPECT_EQ(child->Wait(kExitLimit), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kExitLimit);
    if (c.moment == Moment::kStartUp) {
      EXPECT_EQ(child->ReadRest(std::chrono::seconds(1)), "") << "it never got to serve";
    }
  }
}

TEST_F(BinaryTest, CommandLinesItCannotReadEndWithStatusTwoBeforeAnythingIsMade) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  };
  // Asking for help is not an error and ends with 0. In the last case help wins over the unknown
  // flag after it, because the flags are read from left to right.
  const Case cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-m"}, 2, "flag needs an argument: -m"},
      {{"-p", "abc"}, 2, R"(invalid value "abc" for flag -p: parse error)"},
      {{"-h"}, 0, "Usage of " + std::string(KUV_CONTROL_BINARY) + ":"},
      {{"--help", "-x"}, 0, "Usage of " + std::string(KUV_CONTROL_BINARY) + ":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    std::unique_ptr<ChildProcess> child = Start(c.args);
    EXPECT_EQ(child->Wait(std::chrono::seconds(10)), c.status);
    EXPECT_EQ(child->ReadRest(std::chrono::seconds(1)), "");
    const std::string err = testsupport::ReadFile(stderr_path());
    // With the newline included, the message has to be the entire first line and not just its
    // beginning.
    EXPECT_THAT(err, StartsWith(c.first_line + "\n"));
    EXPECT_THAT(err, HasSubstr("  -p int\n    \tPort to listen on or 0 for any (default 0)\n"));
    // No case may create the data folder, so the check stays valid for the later ones as well.
    EXPECT_FALSE(std::filesystem::exists(data()));
  }
}

TEST_F(BinaryTest, StartThatFailsEndsWithStatusTwoAndItsReason) {
  dir_.WriteFile("work/blocker", "a file, not a folder");
  // A port another program holds.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so sin_port is 0 and bind lets the kernel pick a free port; a fixed number
  // could clash with another program.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  // getsockname has replaced the 0 with the real port in network byte order, hence ntohs.
  const std::string taken = std::to_string(ntohs(address.sin_port));

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first path leads through a regular file, so no folder can be made under it. It is relative
  // and so resolved against work(), where the blocker lies. The second case gets past the logger
  // and fails at the listener.
  const Case cases[] = {
      {{"-d", "blocker/data"},
       "failed to create logger: failed to create log directory blocker/data/logs: mkdir blocker: "
       "not a directory\n"},
      {{"-p", taken}, "failed to run web server: failed to create tcp listener: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::unique_ptr<ChildProcess> child = Start(c.args);
    EXPECT_EQ(child->Wait(kStartLimit), 2);
    EXPECT_EQ(child->ReadRest(std::chrono::seconds(1)), "");
    EXPECT_THAT(testsupport::ReadFile(stderr_path()), HasSubstr(c.message));
  }
  ::close(holder);
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("work/blocker/data")));
}

// Names of the processes whose parent is this one.
std::vector<std::string> Children() {
  std::vector<std::string> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = entry.path().string() + "/stat";
    // Processes come and go during the walk; the overload with an error code does not throw if an
    // entry disappears.
    std::error_code ignored;
    if (!std::filesystem::exists(stat, ignored)) continue;
    // The file starts like "1234 (sh) S 1200", that is process id, name, state and parent id, so
    // the fourth field is the one compared.
    std::istringstream fields(testsupport::ReadFile(stat));
    std::string pid, name, state;
    int parent = 0;
    fields >> pid >> name >> state >> parent;
    // A child that has ended but was not waited for is still listed in /proc, so this finds
    // unreaped children as well as running ones.
    if (parent == ::getpid()) children.push_back(pid + " " + name);
  }
  return children;
}

size_t OpenDescriptors() {
  // The iterator's own descriptor is counted too. It is there in every call, so two counts can be
  // compared but a single one is not exact.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST_F(BinaryTest, ManyStartsAndStopsLeaveNothingBehind) {
  // Several users' working folders side by side, one per processor, each started and
  // stopped over and over: 200 runs in all, within a bound far above what they need.
  constexpr int kCycles = 200;
  constexpr std::chrono::seconds kCyclesLimit{180};
  const int kLanes = std::clamp(sysutil::CountCPUs(), 1, 8);
  // Rounds up so that at least 200 runs are made: 8 lanes do 25 each, while 3 lanes do 67 each,
  // 201 in all.
  const int kCyclesPerLane = (kCycles + kLanes - 1) / kLanes;
  // Taken before the first thread or child exists, as the baseline for the leak check at the end.
  const size_t descriptors = OpenDescriptors();
  const char* path = std::getenv("PATH");
  const std::vector<std::string> environment{"HOME=" + home(),
                                             std::string("PATH=") + (path ? path : "")};
  const auto start = std::chrono::steady_clock::now();
  // One entry per lane, empty as long as the lane is well. Each thread touches only its own entry
  // and the vector is not resized, so no lock is needed.
  std::vector<std::string> failures(kLanes);
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    const std::string folder = dir_.Join("lane" + std::to_string(lane));
    std::filesystem::create_directories(folder);
    // lane and folder are copied because the loop variables are gone before the thread ends; the
    // rest is taken by reference and outlives the join below.
    lanes.emplace_back([&, lane, folder] {
      for (int i = 0; i < kCyclesPerLane && failures[lane].empty(); ++i) {
        // Checked before each cycle, so a lane that is too slow ends with a message instead of
        // running on; a cycle already begun is still finished.
        if (std::chrono::steady_clock::now() - start > kCyclesLimit) {
          failures[lane] = "out of time after " + std::to_string(i) + " cycles";
          break;
        }
        // Lives for one cycle only, so its descriptors are released before the next start, also
        // when the loop is left early.
        ChildProcess child(KUV_CONTROL_BINARY, {}, folder, environment, folder + "/stderr.txt");
        const std::optional<std::string> line = child.ReadLine(kStartLimit);
        if (!line || !line->starts_with("127.0.0.1:")) {
          failures[lane] = "no address in cycle " + std::to_string(i);
          break;
        }
        // Even cycles end with SIGTERM and odd ones with SIGINT, so both ways out are repeated
        // many times.
        child.Signal(i % 2 == 0 ? SIGTERM : SIGINT);
        if (child.Wait(kExitLimit) != 0)
          failures[lane] = "no clean exit in cycle " + std::to_string(i);
      }
    });
  }
  // All lanes have to be joined before failures is read and before children and descriptors are
  // counted.
  for (std::thread& lane : lanes) lane.join();
  EXPECT_THAT(failures, testing::Each(""));
  // How fast the runs go is measured in bench/control_bench.cc; kept here for the record.
  RecordProperty("milliseconds",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));

  EXPECT_THAT(Children(), testing::IsEmpty());
  // A single descriptor left open per run would show here as a difference of 200 or more.
  EXPECT_EQ(OpenDescriptors(), descriptors);
  // Each run keeps its log and its batch, and nothing half-written.
  for (int lane = 0; lane < kLanes; ++lane) {
    size_t logs = 0, batches = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             dir_.Join("lane" + std::to_string(lane) + "/data"))) {
      const std::string name = entry.path().filename().string();
      EXPECT_THAT(name, Not(HasSubstr(".tmp"))) << entry.path();
      // The bool adds 1 for a match and 0 otherwise.
      logs += name.ends_with(".log");
      batches += name.starts_with("batch-");
    }
    // Every cycle has to leave exactly one log and one batch, for example 25 of each per lane with
    // 8 lanes.
    EXPECT_EQ(logs, static_cast<size_t>(kCyclesPerLane)) << "lane " << lane;
    EXPECT_EQ(batches, static_cast<size_t>(kCyclesPerLane)) << "lane " << lane;
  }
}

// The process with a local agent, whose lock file has a fixed path: each run gets a
// mount namespace of its own in which that path holds the test's lock file, so that
// nothing else on the machine sees the agent.
class AgentBinaryTest : public BinaryTest {
 protected:
  static constexpr char kUnshare[] = "/usr/bin/unshare";

  void SetUp() override {
    BinaryTest::SetUp();
    // A skip inside the base SetUp returns only from that function, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    // Tries the mount that StartWithAgent needs in a throwaway namespace. The -r option maps the
    // user to root in a new user namespace and -m gives a new mount namespace; many systems and
    // containers forbid one of them, and then the tests are skipped.
    const std::string probe = std::string(kUnshare) + " -rm /bin/sh -c 'mount -t tmpfs tmpfs " +
                              LockFolderParent() + "' >/dev/null 2>&1";
    if (!std::filesystem::exists(kUnshare) || std::system(probe.c_str()) != 0) {
      GTEST_SKIP() << "no mount namespace to hold the agent's lock file";
    }
  }

  static std::string LockFolderParent() {
    // Goes up two levels: for a lock file /a/b/c.json this is /a. A tmpfs mounted there hides the
    // real content, inside the namespace only, and leaves room to create the folder.
    return std::filesystem::path(sysutil::kAgentLockFile).parent_path().parent_path().string();
  }

  // Starts the process with the defaults and `lock_file` at the agent's fixed path.
  std::unique_ptr<ChildProcess> StartWithAgent(const std::string& lock_file) {
    const std::string folder =
        std::filesystem::path(sysutil::kAgentLockFile).parent_path().string();
    // The steps are joined with && so that a failed one keeps the binary from starting without its
    // lock file. The file to copy has to lie outside the mounted folder, which is hidden by then.
    // The final exec replaces the shell, so signals sent to the child reach the control process
    // itself.
    const std::string script = "mount -t tmpfs tmpfs " + LockFolderParent() + " && mkdir -p " +
                               folder + " && cp \"$1\" " + sysutil::kAgentLockFile +
                               " && exec \"$2\"";
    const char* path = std::getenv("PATH");
    // The argument "sh" fills $0, which makes the lock file $1 and the binary $2. Passing them as
    // arguments instead of pasting them into the script avoids quoting their paths.
    auto child = std::make_unique<ChildProcess>(
        kUnshare,
        std::vector<std::string>{"-rm", "/bin/sh", "-c", script, "sh", lock_file,
                                 KUV_CONTROL_BINARY},
        work(),
        std::vector<std::string>{"HOME=" + home(), std::string("PATH=") + (path ? path : "")},
        stderr_path());
    EXPECT_TRUE(child->started());
    return child;
  }
};

// An agent that takes connections and never answers holds the start for the start's
// wait at most (once for the launch properties, once for the kill of other control
// processes), and a shutdown signal still ends the process within its 4 s deadline.
TEST_F(AgentBinaryTest, ASilentAgentHoldsTheStartOnlySecondsAndTerminateStillEndsIt) {
  testsupport::FakeHttpServer agent;
  for (const char* method : {"GET", "POST"}) {
    // Ten minutes is far beyond every limit in this test, so for the process the agent accepts
    // requests and stays silent.
    agent.Handle(method, "/*", Reply::Json(200, "{}").WithDelay(std::chrono::minutes(10)));
  }
  // The lock file carries the port, which is how the process finds the agent.
  const std::string lock_file =
      dir_.WriteFile("agent/agent-lock.json", "{\"port\":" + std::to_string(agent.port()) + "}");
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<ChildProcess> child = StartWithAgent(lock_file);
  const std::optional<std::string> line = child->ReadLine(kStartLimit);
  ASSERT_TRUE(line.has_value()) << testsupport::ReadFile(stderr_path());
  // Tighter than kStartLimit on purpose: the line has to arrive, and both waits for the agent
  // together have to stay below 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << *line;
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"(127\.0\.0\.1:\d+)"))) << *line;
  EXPECT_THAT(Log(), HasSubstr("failed to kill control application"));

  // The shutdown deadline is 4 s; what it takes the process to end after it is slack,
  // more under the sanitizers, whose runtime does its own work at the end.
  const std::chrono::milliseconds ended_within{testsupport::kSanitized ? 6'000 : 4'500};
  const auto sent = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(ended_within), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, ended_within);
}

// An agent that answers only after the start has gone on: the user and the session are
// made without the launch properties, which are filled in once the answers come.
TEST_F(AgentBinaryTest, LateAgentAnswersAreFilledIn) {
  testsupport::FakeAgent agent(dir_.path());
  // The handlers read this flag for each request while the test clears it later from its own
  // thread, hence the atomic.
  std::atomic<bool> slow = true;
  // Builds a handler that decides at request time whether to delay. It keeps only the pointer to
  // body, so the text has to be a string literal or live as long as the handler.
  const auto answer = [&slow](const char* body) {
    return [&slow, body](const testsupport::RecordedRequest&) {
      Reply reply = Reply::Json(200, body);
      if (slow) reply.WithDelay(std::chrono::seconds(3));
      return reply;
    };
  };
  // The installed version 1.0 here and the word "stable" in the repository line below come back as
  // the version and channel properties checked at the end.
  agent.server().Handle(
      "GET", "/v1/pkg/apt-info",
      answer(R"({"done":true,"stdout":"kuv:\n  Installed: 1.0\n  Candidate: 1.0\n"})"));
  agent.server().Handle("GET", "/v1/pkg/apt-repository-get",
                        answer(R"({"repository":"deb https://repo.kuv.app/apt stable main\n"})"));
  std::unique_ptr<ChildProcess> child = StartWithAgent(agent.lock_file());
  const std::optional<std::string> line = child->ReadLine(kStartLimit);
  ASSERT_TRUE(line.has_value()) << testsupport::ReadFile(stderr_path());
  // The answers come 3 s after the questions; the last report's question is answered at
  // once.
  ASSERT_TRUE(agent.server().WaitForRequests(4, std::chrono::seconds(5)));
  // The delay of 3 s runs from each request, so 4 s after the last awaited one leave about a
  // second for the answers to be taken in.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // Has to come before the signal, or the question of the last report would be held for 3 s during
  // the shutdown.
  slow = false;
  child->Signal(SIGTERM);
  ASSERT_EQ(child->Wait(kExitLimit), 0);

  const std::string saved = Saved();
  const size_t first = saved.find(R"({"type":"identify")");
  ASSERT_NE(first, std::string::npos) << saved;
  // Cuts out the first identify event alone, up to where the next event begins. If none follows,
  // the length is huge and substr stops at the end of the text.
  const std::string made_with = saved.substr(first, saved.find(R"({"type":)", first + 1) - first);
  EXPECT_THAT(made_with, Not(HasSubstr("control.launch.platform")));
  for (const char* property :
       {R"("control.launch.platform":"linux-x64-apt")", R"("control.launch.channel":"stable")",
        R"("control.launch.version":"1.0")", R"("control.launch.staging":false)"}) {
    // Two occurrences, one for the user and one for the session, show that both were completed and
    // that neither was reported twice.
    EXPECT_EQ(CountOf(saved, property), 2u) << property << "\n" << saved;
  }
}

}  // namespace
}  // namespace control

#endif  // KUV_CONTROL_BINARY
