/*
 * Makes a control around a scripted engine, closes it, and then judges it by what it left behind:
 * log lines, saved analytics, standard output and files in the data folder. Expectations and files
 * are set up before NewControl, because it already initializes and reloads the engine. Analytics
 * are mostly checked by exact counts: 1 for an event that must happen once, 2 for a property
 * carried by both the user and the session or repeated over two starts. Two derived fixtures swap
 * in an agent that answers late and a store that holds uploads back, to show that neither delays
 * the start or the close.
 */
#include "control/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "control_fixture.h"
#include "kuv/api/errors.h"
#include "kuv/records/library_manifest.h"
#include "support/fake_agent.h"
#include "support/fake_http_server.h"
#include "support/wait_until.h"
#include "sysutil/launch_json.h"
#include "util/http_client.h"
#include "util/json.h"

namespace control {
namespace {

using testing::_;
using testing::HasSubstr;
using testing::Invoke;
using testing::Not;
using testing::Return;
using testsupport::Reply;

// Waits until the server has announced its port.
uint16_t WaitForPort(const Control& control) {
  uint16_t port = 0;
  // The assignment inside the condition keeps the value that ended the wait. If the time runs out
  // the result is still 0, so callers must check it.
  testsupport::WaitUntil([&] { return (port = control.web_server()->port()) != 0; },
                         std::chrono::seconds(10), std::chrono::milliseconds(10));
  return port;
}

// Follows one control through its whole life: made, run on a second thread, pinged over HTTP,
// closed by several callers at once, and then checked by its traces.
TEST_F(ControlTest, StartsInOrderServesAndClosesOnceFromManyCallers) {
  const http::RouteGroup* initialized_on = nullptr;
  {
    // Expectations made in this scope must be met in this order, so a Reload before Initialize or
    // an early Dispose fails the test.
    testing::InSequence in_order;
    EXPECT_CALL(*engine_, Initialize(_)).WillOnce(Invoke([&](const http::RouteGroup& routes) {
      // Only the address is kept, to show below that the engine got the server's own router and
      // not a copy.
      initialized_on = &routes;
      return util::Error();
    }));
    EXPECT_CALL(*engine_, Reload()).WillOnce(Return(util::Error()));
    EXPECT_CALL(*engine_, Dispose()).Times(1);
  }
  util::Result<std::shared_ptr<Control>> made = Make();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const std::shared_ptr<Control> control = *made;
  EXPECT_EQ(initialized_on, &control->web_server()->Router());

  // Run does not return until the server stops, so it needs its own thread while this one sends
  // the ping and closes.
  std::future<util::Error> run = std::async(std::launch::async, [&] { return control->Run(); });
  const uint16_t port = WaitForPort(*control);
  ASSERT_NE(port, 0);
  util::HttpRequest ping;
  ping.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/status/ping";
  util::Result<util::HttpResponse> pong = util::DoHttpRequest(ping);
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  EXPECT_EQ(pong->body, R"({"message":"pong"})");

  // The signal task, the exit route and the entry point may all arrive together.
  std::vector<std::thread> closers;
  // Three threads and the services callback below make four closes that may overlap; the counts
  // further down show that the teardown still ran once.
  for (int i = 0; i < 3; ++i) closers.emplace_back([&] { control->Close(); });
  control->web_server()->services().close();
  for (std::thread& closer : closers) closer.join();
  // An error converts to true when it is set, so false means that Run ended without one.
  EXPECT_FALSE(run.get()) << "a server stopped by Close ends normally";
  // A close after the teardown has finished must change nothing; the counts below include it.
  control->Close();

  // The whole output is compared, so the address must be printed exactly once and with nothing
  // around it.
  EXPECT_EQ(stdout_.str(), "127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_THAT(Log(), HasSubstr("Starting web server on 127.0.0.1:" + std::to_string(port)));
  const std::string saved = Saved();
  for (const char* event : {"control.system.create", "control.system.start", "control.system.close",
                            "control.web.server.close"}) {
    // The quotes on both sides of the name keep a longer identifier with the same beginning from
    // being counted.
    EXPECT_EQ(CountOf(saved, std::string(R"("identifier":")") + event + "\""), 1u) << event;
  }
  EXPECT_THAT(saved, HasSubstr(R"("session_id")"));
  EXPECT_THAT(saved, HasSubstr(R"("ended":true)"));
}

// Runs NewControl with a failure at a different step in each case and checks the error text, the
// reports and how often the engine was disposed.
TEST_F(ControlTest, FailedStepsAreReportedAndUndoWhatWasMade) {
  struct Case {
    const char* name;
    std::function<void(ControlOptions&)> arrange;
    std::string error;
    // 0 when no engine came to exist, 1 when it was made and the failed start has to give it back.
    int disposes;
  };
  const util::Error boom = util::NewError("boom");
  const Case cases[] = {
      {"engine",
       [&](ControlOptions& options) {
         options.new_engine =
             [&](const EngineParts&) -> util::Result<std::shared_ptr<kuv::IEngine>> {
           return boom;
         };
       },
       "failed to create extension engine: boom", 0},
      {"initialize",
       [&](ControlOptions&) { ON_CALL(*engine_, Initialize(_)).WillByDefault(Return(boom)); },
       "failed to initialize extension engine: boom", 1},
      {"library",
       [&](ControlOptions&) {
         // The error in this case comes from the scripted Reload; its text gets one more prefix
         // from the control, which gives the three-part message expected below.
         dir_.WriteFile("data/library.json", "{not json");
         ON_CALL(*engine_, Reload())
             .WillByDefault(Return(util::Wrap(boom, "failed to read library manifest")));
       },
       "failed to load extensions: failed to read library manifest: boom", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved() reads whatever lies in the data folder, so batches of the previous case must go
    // first.
    std::filesystem::remove_all(data());
    // A new mock drops the failure scripted by the previous case. It is replaced before NewControl
    // calls the factory, which picks up the current engine_.
    engine_ = std::make_shared<testing::NiceMock<testsupport::FakeEngine>>();
    EXPECT_CALL(*engine_, Dispose()).Times(c.disposes);
    ControlOptions options = Options();
    // Runs after Options() so that the engine case can overwrite the factory set there.
    c.arrange(options);

    util::Result<std::shared_ptr<Control>> made = Control::NewControl(MakeConfig(), options);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Message(), c.error);
    // Checks the Dispose count now, while the trace still names this case, instead of when the
    // mock is destroyed.
    testing::Mock::VerifyAndClearExpectations(engine_.get());

    // The failure went out before the teardown, which ended the session and wrote the
    // last report.
    const std::string saved = Saved();
    EXPECT_THAT(saved, HasSubstr(R"("identifier":"control.system.error")"));
    // For the engine case this looks for "properties":{"error":"failed to create extension engine:
    // boom"}, the same text the caller got.
    EXPECT_THAT(saved, HasSubstr(R"("properties":{"error":")" + c.error + "\"}"));
    EXPECT_THAT(saved, HasSubstr(R"("identifier":"control.system.close")"));
    EXPECT_THAT(saved, HasSubstr(R"("ended":true)"));
    EXPECT_THAT(saved, Not(HasSubstr("control.system.create")));
    EXPECT_EQ(stdout_.str(), "") << "nothing listened";
  }
}

// Reload fails here too, but with errors about single items, and NewControl must still succeed.
// The case above, where the manifest could not be read, stops the start.
TEST_F(ControlTest, SingleItemFailuresOfTheStartupReloadAreLoggedAndStartupGoesOn) {
  dir_.WriteFile("data/library.json",
                 R"({"manifest_version":"lib-v1","extensions":[],"modules":[]})");
  const util::Error items = util::JoinErrors(
      util::Wrap(kuv::ErrNotImplemented, "failed to load module kuv.nothing"),
      util::NewError(
          "library manifest contains duplicated extension abcdefghijklmnopabcdefghijklmnop"));
  EXPECT_CALL(*engine_, Reload()).WillOnce(Return(items));
  util::Result<std::shared_ptr<Control>> made = Make();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  (*made)->Close();

  // The logged text is built from the joined error itself, so both item failures must appear in it
  // in full.
  const std::string failure = "failed to load extensions: " + items.Message();
  EXPECT_THAT(Log(), HasSubstr("ERROR " + failure));
  EXPECT_THAT(Saved(), HasSubstr(R"("identifier":"control.system.error")"));
  // The error and the create event stand side by side: the failure was reported and the start was
  // completed.
  EXPECT_THAT(Saved(), HasSubstr(R"("identifier":"control.system.create")"));
}

// A crash leaves installers' work files and temporary files of settings writes behind,
// and nothing else would ever remove them: the start does, before anything is served.
// Folders of extensions the library does not list are the user's to judge: kept, named.
TEST_F(ControlTest, StartRemovesWhatACrashLeftAndKeepsUnlistedExtensionFolders) {
  kuv::LibraryManifest library = kuv::NewLibraryManifest();
  kuv::LibraryManifestExtension listed;
  listed.state.id = "abcdefghijklmnopabcdefghijklmnop";
  listed.state.path = data() + "/extensions/" + listed.state.id;
  library.extensions.push_back(listed);
  std::filesystem::create_directories(data());
  // A returned error converts to true, so this asserts that the manifest was written.
  ASSERT_FALSE(kuv::WriteLibraryManifest(library, data()));
  // Three kinds: an unpacked installer folder, an installer archive, and temporary files of known
  // settings files with a suffix of 16 lowercase hex digits.
  const std::vector<std::string> leftovers = {
      "tmp/installeraaaaaaaa/files/big.bin", "tmp/installeraaaaaaaa.zip",
      "tmp/installerbbbbbbbb/manifest.json", "library.json.tmp-0123456789abcdef",
      "launch.json.tmp-fedcba9876543210",    "analytics/config.json.tmp-00112233445566ff",
  };
  // Names that only look like leftovers, and the extension folders.
  const std::vector<std::string> kept = {
      "library.json.tmp-0123",
      "library.json.tmp-0123456789ABCDEF",
      "notes.json.tmp-0123456789abcdef",
      "extensions/" + listed.state.id + "/manifest.json",
      "extensions/orphanorphanorphanorphanorphanorph/manifest.json",
      "extensions/loose-file",
  };
  for (const std::string& name : leftovers) dir_.WriteFile("data/" + name, "left");
  for (const std::string& name : kept) dir_.WriteFile("data/" + name, "kept");

  util::Result<std::shared_ptr<Control>> made = Make();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  (*made)->Close();

  // The tmp folder itself has to survive; only its contents are removed.
  EXPECT_TRUE(std::filesystem::is_directory(data() + "/tmp"));
  EXPECT_TRUE(std::filesystem::is_empty(data() + "/tmp"));
  for (const std::string& name : leftovers) {
    EXPECT_FALSE(std::filesystem::exists(data() + "/" + name)) << name;
  }
  for (const std::string& name : kept) {
    EXPECT_TRUE(std::filesystem::exists(data() + "/" + name)) << name;
  }
  const std::string log = Log();
  // One line covers the whole cleanup, however many entries were removed.
  EXPECT_EQ(CountOf(log, " INFO  Removed what an interrupted run left: "), 1u) << log;
  // Folders are named as a whole: tmp/installeraaaaaaaa stands for the files/big.bin inside it.
  for (const char* name :
       {"tmp/installeraaaaaaaa", "tmp/installeraaaaaaaa.zip", "tmp/installerbbbbbbbb",
        "library.json.tmp-0123456789abcdef", "launch.json.tmp-fedcba9876543210",
        "analytics/config.json.tmp-00112233445566ff"}) {
    EXPECT_THAT(log, HasSubstr(name));
  }
  // The line feed right after the name proves that the list ends there, so neither the listed
  // extension nor the loose file was reported.
  EXPECT_EQ(CountOf(log,
                    " WARN  Kept folders that library.json does not list: "
                    "extensions/orphanorphanorphanorphanorphanorph\n"),
            1u)
      << log;

  // Nothing left to remove: no line about it.
  made = Make();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  (*made)->Close();
  // The log of the first start is still in the folder, so a count that stays at 1 means the second
  // start added no such line.
  EXPECT_EQ(CountOf(Log(), "Removed what an interrupted run left"), 1u);
}

// A regular file stands where a parent folder is needed, so creating the data folder must fail.
TEST_F(ControlTest, DataFolderThatCannotBeMadeStopsBeforeAnythingElse) {
  dir_.WriteFile("blocker", "a file where the data folder should be");
  Config config = MakeConfig();
  config.directory_data = dir_.Join("blocker/data");
  util::Result<std::shared_ptr<Control>> made = Control::NewControl(config, Options());
  ASSERT_FALSE(made.ok());
  EXPECT_THAT(made.error().Message(), testing::StartsWith("failed to create logger: "));
  EXPECT_THAT(made.error().Message(), HasSubstr("not a directory"));
  // The factory was never called, so the failure came before the engine was made.
  EXPECT_EQ(engines_made_, 0);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  // An exact match: the failed start left nothing beside the blocker in the temporary folder.
  EXPECT_THAT(names, testing::ElementsAre("blocker"));
}

// Holds the teardown open inside Dispose, so that a second Close surely arrives in the middle of
// it.
TEST_F(ControlTest, CloseDuringTheTeardownWaitsForItsEndAndLaterCallsReturnAtOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> disposing;
  // Declared before the expectation because its action uses control by reference; it is filled in
  // before the first Close can run that action.
  std::shared_ptr<Control> control;
  EXPECT_CALL(*engine_, Dispose()).WillOnce(Invoke([&] {
    // A step that calls back in (an extension reaching the exit route) must not
    // wait for itself.
    control->web_server()->services().close();
    disposing.set_value();
    released.wait();
  }));
  util::Result<std::shared_ptr<Control>> made = Make();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  control = *made;

  std::future<void> first = std::async(std::launch::async, [&] { control->Close(); });
  // Returns once the teardown is inside Dispose. Without this wait the second Close could arrive
  // first and run the teardown itself.
  disposing.get_future().wait();
  std::future<void> second = std::async(std::launch::async, [&] { control->Close(); });
  // Still waiting after 200 ms shows that the second caller does not return while the teardown is
  // unfinished.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  first.get();
  second.get();
  control->Close();
  // Four closes were made, one of them from inside the teardown, and a single event was saved.
  EXPECT_EQ(CountOf(Saved(), R"("identifier":"control.system.close")"), 1u);
}

// Starts twice on the same data folder for each form of launch.json, and checks which id is used
// and what is reported about the launch.
TEST_F(ControlTest, LauncherIdIsMadeWhenMissingAndKeptForTheNextStart) {
  struct Case {
    const char* name;
    const char* launch_json;  // nullptr: no file
    // made says whether a new id is expected; launch_location says whether location and executable
    // are expected in the analytics.
    bool made;
    bool launch_location;
  };
  const Case cases[] = {
      {"no file", nullptr, true, false},
      {"empty id", R"({"id":"","location":"/opt/kuv","executable":"kuv"})", true, true},
      {"location only", R"({"id":"kept-id","location":"/opt/kuv"})", false, false},
      {"both", R"({"id":"kept-id","location":"/opt/kuv","executable":"kuv"})", false, true},
  };
  // The form of a random UUID: the third group begins with version digit 4, the fourth with 8, 9,
  // a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    if (c.launch_json) dir_.WriteFile("data/launch.json", c.launch_json);
    std::string id;
    // The second start finds the launch.json the first one left, so an id that was made but not
    // saved would show up as a different one.
    for (int start = 0; start < 2; ++start) {
      util::Result<std::shared_ptr<Control>> made = Make();
      ASSERT_TRUE(made.ok()) << made.error().Message();
      (*made)->Close();
      sysutil::LaunchConfig system;
      system.data_directory = data();
      util::Result<std::string> saved_id = sysutil::GetLaunchID(system);
      ASSERT_TRUE(saved_id.ok()) << saved_id.error().Message();
      if (start == 0) id = *saved_id;
      EXPECT_EQ(*saved_id, id) << "the second start reuses the id";
    }
    // The given "kept-id" does not fit the pattern, so a match means that the id was generated.
    EXPECT_EQ(std::regex_match(id, uuid), c.made) << id;
    if (!c.made) {
      EXPECT_EQ(id, "kept-id");
    }
    // Counted over two starts: a made id is warned about once, because the second start finds it.
    EXPECT_EQ(CountOf(Log(), "WARN  launcher ID not found"), c.made ? 1u : 0u);

    const std::string saved = Saved();
    // One identify record per start. With no agent to answer, no later record adds launch
    // properties to the user.
    EXPECT_EQ(CountOf(saved, R"({"type":"identify","value":{"user_id":"launcher-)" + id + "\""),
              2u);
    // In the "location only" case the location is in the file and still expected 0 times: the two
    // values are sent together or not at all.
    EXPECT_EQ(CountOf(saved, R"("control.launch.location":"/opt/kuv")"),
              c.launch_location ? 2u : 0u);
    EXPECT_EQ(CountOf(saved, R"("control.launch.executable":"kuv")"), c.launch_location ? 2u : 0u);
  }
}

// The default options point to an agent that does not exist, so the launch questions fail while
// the start itself must succeed.
TEST_F(ControlTest, UnreachableAgentLeavesOutTheLaunchPropertiesOfBothSets) {
  util::Result<std::shared_ptr<Control>> made = Make();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  (*made)->Close();
  const std::string log = Log();
  // Asked once for both sets, so told once.
  for (const char* what : {"platform", "channel", "version", "staging"}) {
    EXPECT_EQ(CountOf(log, std::string("ERROR failed to get launch ") + what + ": "), 1u) << what;
  }
  const std::string saved = Saved();
  EXPECT_THAT(saved, Not(HasSubstr("control.launch.platform")));
  EXPECT_THAT(saved, Not(HasSubstr("control.launch.staging")));
  // What needs no agent is there: machine facts in both sets, settings in the session.
  EXPECT_EQ(CountOf(saved, R"("control.machine.goos":"linux")"), 2u);
  // This setting is expected in both sets, unlike the folder and address settings below, which
  // appear once.
  EXPECT_EQ(CountOf(saved, R"("control.development":false)"), 2u);
  EXPECT_EQ(CountOf(saved, R"("control.data_directory":")" + data() + "\""), 1u);
  EXPECT_EQ(CountOf(saved, R"("control.address":"127.0.0.1:0")"), 1u);
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(CountOf(saved, R"("control.working_directory":")" + cwd + "\""), 1u);
  // The count depends on the machine, so the check asks for a number that does not begin with 0,
  // followed by the end of the field.
  EXPECT_TRUE(std::regex_search(saved, std::regex(R"("control.machine.cpus":[1-9][0-9]*[,}])")));
}

// A local agent that takes its time answering the launch properties' questions: the
// start waits for it `start_wait` at most, asking once for the user and the session.
class SlowAgentTest : public ControlTest {
 protected:
  // The platform and version questions are answered from this text and the other two from the
  // repository line, which makes four requests per start.
  static constexpr char kInfo[] =
      R"({"done":true,"stdout":"kuv:\n  Installed: 1.0\n  Candidate: 1.0\n","stderr":""})";
  static constexpr char kRepository[] =
      R"({"repository":"deb https://repo.kuv.app/apt stable main\n"})";

  SlowAgentTest() : agent_(dir_.path()) {
    agent_.server().Handle("GET", "/v1/pkg/apt-info", Answer(kInfo));
    agent_.server().Handle("GET", "/v1/pkg/apt-repository-get", Answer(kRepository));
  }

  ControlOptions AgentOptions() {
    ControlOptions options = Options();
    options.agent = agent_.Settings();
    // Twice the default delay_ of 1.5 seconds, so a late answer is still accepted, while
    // start_wait at 0.3 seconds runs out well before it.
    options.agent.timeout = std::chrono::seconds(3);
    options.agent.start_wait = std::chrono::milliseconds(300);
    return options;
  }

  // Answers `body` after `delay_` while `slow_` is set, at once otherwise.
  testsupport::Handler Answer(const char* body) {
    // slow_ and delay_ are read when a request arrives, so a test can change them after the
    // handlers are registered. body is kept as a pointer and must outlive the server; the
    // constants above do.
    return [this, body](const testsupport::RecordedRequest&) {
      Reply reply = Reply::Json(200, body);
      if (slow_) reply.WithDelay(delay_);
      return reply;
    };
  }

  // The first identify record saved: the one the user was made with.
  static std::string FirstIdentify(const std::string& saved) {
    const size_t at = saved.find(R"({"type":"identify")");
    if (at == std::string::npos) return "";
    // Cuts from this record to the start of the next. If there is none, the length is larger than
    // what is left and substr stops at the end of the text.
    return saved.substr(at, saved.find(R"({"type":)", at + 1) - at);
  }

  // Atomic because the test changes it while the agent's handlers may be reading it.
  std::atomic<bool> slow_ = true;
  std::chrono::milliseconds delay_{1'500};
  // Declared after slow_ and delay_, so it is destroyed before the values its handlers read.
  testsupport::FakeAgent agent_;
};

TEST_F(SlowAgentTest, AnswersAfterTheStartFillInTheUserAndTheSession) {
  const auto start = std::chrono::steady_clock::now();
  util::Result<std::shared_ptr<Control>> made = Control::NewControl(MakeConfig(), AgentOptions());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // start_wait is 300 ms and the answers take 1,500 ms, so a start that waited for them could not
  // pass.
  EXPECT_LT(took, delay_) << "the start waited for the agent's answers";
  // The four questions are out at once; their answers come `delay_` later.
  ASSERT_TRUE(agent_.server().WaitForRequests(4, std::chrono::seconds(5)));
  // The second on top of the delay leaves time for the answers to arrive and be added before
  // Close.
  std::this_thread::sleep_for(delay_ + std::chrono::seconds(1));
  // Closing may ask the agent again, and that question should not be held up for another 1.5
  // seconds.
  slow_ = false;
  (*made)->Close();

  const std::string saved = Saved();
  const std::string made_with = FirstIdentify(saved);
  EXPECT_THAT(made_with, HasSubstr("control.machine.goos"));
  // The user was first identified without any launch property, so the values found below must have
  // been added afterwards.
  EXPECT_THAT(made_with, Not(HasSubstr("control.launch.")));
  // Filled in later: once on the user, once on the session.
  for (const char* property :
       {R"("control.launch.platform":"linux-x64-apt")", R"("control.launch.channel":"stable")",
        R"("control.launch.version":"1.0")", R"("control.launch.staging":false)"}) {
    EXPECT_EQ(CountOf(saved, property), 2u) << property;
  }
  // A late answer is not a failure, so nothing may be logged about it.
  EXPECT_EQ(CountOf(Log(), "failed to get launch"), 0u) << Log();
  // Each question was asked once (the platform and the version read the package's info).
  EXPECT_EQ(agent_.server().RequestsTo("GET", "/v1/pkg/apt-info").size(), 2u);
}

TEST_F(SlowAgentTest, QuestionsStillOutAreEndedByClose) {
  // Set before the control exists, so no handler is reading it yet. At ten minutes, no launch
  // question can be answered during the test.
  delay_ = std::chrono::minutes(10);
  const auto start = std::chrono::steady_clock::now();
  util::Result<std::shared_ptr<Control>> made = Control::NewControl(MakeConfig(), AgentOptions());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // Makes sure that the questions have reached the agent, so Close has real requests to cut short.
  ASSERT_TRUE(agent_.server().WaitForRequests(4, std::chrono::seconds(5)));
  // The last report asks which store to send to; that answer comes at once.
  slow_ = false;

  const auto close = std::chrono::steady_clock::now();
  (*made)->Close();
  // Below the agent's timeout of 3 seconds, so a Close that merely waited for the questions to
  // time out would be too slow.
  EXPECT_LT(std::chrono::steady_clock::now() - close, std::chrono::seconds(2));
  // A question cut short is no failure of the agent, and its property stays out.
  EXPECT_EQ(CountOf(Log(), "failed to get launch"), 0u) << Log();
  EXPECT_THAT(Saved(), Not(HasSubstr("control.launch.platform")));
}

// A store that takes the connection and then never answers.
class SilentStoreTest : public ControlTest {
 protected:
  SilentStoreTest() : agent_(dir_.path()) {
    // This agent answers at once, so the launch properties are known at the start and only the
    // store is slow.
    testsupport::FakePackageTool apt;
    apt.present = true;
    apt.info_stdout = "kuv:\n  Installed: 1.0\n  Candidate: 1.0\n";
    apt.repository = "deb https://repo.kuv.app/apt stable main\n";
    agent_.SetTool(sysutil::PackageTool::kApt, apt);
    store_.Handle("PUT", "/v1/analytics/batch",
                  Reply::Json(200, "{}").WithDelay(std::chrono::minutes(10)));
  }

  ControlOptions StoreOptions() {
    ControlOptions options = Options();
    options.agent = agent_.Settings();
    options.store.production_url = store_.url();
    options.store.staging_url = store_.url();
    // As long as the store's delay, so it is Close and not the timeout that must give up on the
    // upload.
    options.store.timeout = std::chrono::minutes(10);
    return options;
  }

  testsupport::FakeAgent agent_;
  testsupport::FakeHttpServer store_;
};

// Two runs share one data folder: the first cannot deliver its analytics and keeps them, the
// second delivers them.
TEST_F(SilentStoreTest, CloseIsQuickAndWhatWasNotSentIsSentAtTheNextStart) {
  util::Result<std::shared_ptr<Control>> made = Control::NewControl(MakeConfig(), StoreOptions());
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const auto start = std::chrono::steady_clock::now();
  (*made)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Exactly one batch: the interrupted upload was kept as a file, neither lost nor split.
  ASSERT_EQ(SavedBatchNames().size(), 1u);
  // Read before the second run, which removes the file once it is sent.
  const std::string first_run = Saved();
  EXPECT_THAT(first_run, HasSubstr(R"("identifier":"control.system.create")"));
  EXPECT_THAT(first_run, HasSubstr(R"("control.launch.platform":)"));

  // The store is back: the next run sends the kept batch and keeps nothing.
  store_.Handle("PUT", "/v1/analytics/batch", Reply::Json(200, "{}"));
  made = Control::NewControl(MakeConfig(), StoreOptions());
  ASSERT_TRUE(made.ok()) << made.error().Message();
  (*made)->Close();
  // Empty means that both the old batch and the second run's own report were accepted.
  EXPECT_THAT(SavedBatchNames(), testing::IsEmpty());
  bool resent = false;
  for (const testsupport::RecordedRequest& upload :
       store_.RequestsTo("PUT", "/v1/analytics/batch")) {
    // A batch file holds the body of its upload unchanged, so the two can be compared as whole
    // strings.
    resent = resent || upload.body == first_run;
  }
  EXPECT_TRUE(resent);
}

}  // namespace
}  // namespace control
