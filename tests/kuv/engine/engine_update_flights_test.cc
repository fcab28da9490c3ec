// One update check per extension at a time: callers meanwhile share it, a script's
// flood of checks holds neither threads nor other scripts up, and no check outlives the
// engine's Dispose.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kuv/engine/engine_fixture.h"
#include "kuv/modules/builtin_modules.h"
#include "support/fake_store.h"
#include "support/thread_count.h"

namespace kuv::enginetest {
namespace {

using testsupport::RecordedRequest;
using testsupport::Reply;
using Updates = util::Result<Page<ExtensionUpdate>>;

constexpr char kTwoUpdates[] = R"({"manifest_version":"1","extensions":[{"id":"ext","count":5,
  "updates":[{"version":"2.0.0","version_name":"Two"},{"version":"1.5.0"}]}]})";

// Tells the test's call log of each update the extension hears of.
constexpr char kUpdateScript[] = R"(
kuv.runtime.onUpdateAvailable.addListener(u => kuv.runtime.report("update " + u.version));
)";

class EngineUpdatesSharedTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    options_.update_timeout = 10s;
  }

  util::Error InstallWithUpdateURL(const std::string& path) {
    TestExtension extension = Ext("ext", R"({"runtime":{}})", {{"main.js", kUpdateScript}});
    extension.update_url = store_.url() + path;
    return Install({extension});
  }

  std::future<Updates> CheckApart(int64_t limit) {
    return std::async(std::launch::async,
                      [this, limit] { return engine_->ExtensionGetUpdates("ext", limit, 0); });
  }

  testsupport::FakeStore store_;
};

// Three callers that come while a check waits for its server get its answer: one
// download, one announcement, one "check" event.
TEST_F(EngineUpdatesSharedTest, CallersMeanwhileShareTheCheckUnderWay) {
  StartEngine();
  store_.server().Handle("GET", "/held", Reply::Json(200, kTwoUpdates).WithDelay(1500ms));
  ASSERT_TRUE(InstallWithUpdateURL("/held").ok());

  std::vector<std::future<Updates>> callers;
  callers.push_back(CheckApart(1));
  ASSERT_TRUE(store_.server().WaitForRequests(1, 5s));
  for (int i = 0; i < 3; ++i) callers.push_back(CheckApart(1));
  for (std::future<Updates>& caller : callers) {
    const Updates updates = caller.get();
    ASSERT_TRUE(updates.ok()) << updates.error().Message();
    EXPECT_EQ(updates->list.size(), 2u);
  }
  EXPECT_EQ(store_.server().requests().size(), 1u);
  EXPECT_EQ(log_->Count("ext: update 2.0.0"), 1u);
  EXPECT_EQ(analytics_->EventsNamed("control.kuv.extension.updates.check").size(), 1u);
  EXPECT_EQ(analytics_->EventsNamed("control.kuv.extension.updates.found").size(), 1u);
}

// A caller with other paging cannot use the answer under way: its own check starts only
// once that one has its answer, so the two never apply out of order.
TEST_F(EngineUpdatesSharedTest, OtherPagingWaitsForTheCheckUnderWay) {
  constexpr auto kHeld = 800ms;
  StartEngine();
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  store_.server().Handle("GET", "/held", [&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    arrivals.push_back(std::chrono::steady_clock::now());
    return Reply::Json(200, kTwoUpdates).WithDelay(kHeld);
  });
  ASSERT_TRUE(InstallWithUpdateURL("/held?limit=UPDATE_LIMIT").ok());

  std::future<Updates> first = CheckApart(1);
  ASSERT_TRUE(store_.server().WaitForRequests(1, 5s));
  std::future<Updates> second = CheckApart(2);
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());

  const std::vector<RecordedRequest> requests = store_.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].QueryValue("limit"), "1");
  EXPECT_EQ(requests[1].QueryValue("limit"), "2");
  std::lock_guard lock(mu);
  // The second went out after the first's answer, which the server held back.
  EXPECT_GE(arrivals[1] - arrivals[0], kHeld);
}

// Extensions with the built-in modules: "calm" ticks beside the one that checks.
class EngineUpdatesScriptTest : public EngineTest {
 protected:
  static constexpr char kModules[] = R"({"runtime":{},"console":{},"timers":{}})";

  void SetUp() override {
    EngineTest::SetUp();
    options_.module_loaders = &BuiltinModuleLoaders();
    log_wait_ = 20s;
    store_.server().Handle("GET", "/silent", Reply::Json(200, kTwoUpdates).WithDelay(60s));
  }

  TestExtension Checking(const std::string& script) {
    TestExtension extension = Ext("ext", kModules, {{"main.js", script}});
    extension.update_url = store_.url() + "/silent";
    return extension;
  }

  testsupport::FakeStore store_;
};

// Hundreds of checks against a server that never answers: one download, no thread per
// call, and another extension's interval keeps ticking while they wait.
TEST_F(EngineUpdatesScriptTest, AFloodOfChecksHoldsOneDownloadAndNoOneElse) {
  options_.update_timeout = 3s;
  StartEngine();
  const std::size_t threads_before = testsupport::ThreadCount();
  ASSERT_TRUE(Install({Checking(R"(
    var failed = 0;
    for (var i = 0; i < 600; i++) {
      kuv.runtime.requestUpdateCheck().then(function () {}, function () {
        if (++failed === 600) console.log("every check failed");
      });
    }
  )"),
                       Ext("calm", kModules,
                           {{"main.js", R"(setInterval(() => console.log("calm tick"), 20);)"}})})
                  .ok());

  ASSERT_TRUE(store_.server().WaitForRequests(1, 5s));
  const size_t ticks = LogCount("calm tick");
  EXPECT_TRUE(WaitForLogCount("calm tick", ticks + 5));
  const std::size_t threads_meanwhile = testsupport::ThreadCount();
  // Still waiting for the server: the ticks came while the checks waited.
  EXPECT_EQ(LogCount("every check failed"), 0u);
  EXPECT_LE(threads_meanwhile, threads_before + 16);

  // Each caller hears the one answer: the server's silence.
  EXPECT_TRUE(WaitForLogCount("every check failed", 1));
  EXPECT_EQ(store_.server().requests().size(), 1u);
}

// Whoever waits for a check when the engine is disposed, the check ends within Dispose:
// nothing is logged or reported afterwards, and a caller that waits has its answer.
struct DisposeCase {
  std::string name;
  // Starts the check: the script's, the periodic task's or a route's.
  std::string script;
  bool periodic = false;
  bool route = false;
};

void PrintTo(const DisposeCase& c, std::ostream* os) { *os << c.name; }

class EngineUpdatesDisposeTest : public EngineUpdatesScriptTest,
                                 public testing::WithParamInterface<DisposeCase> {};

TEST_P(EngineUpdatesDisposeTest, ACheckHeldBySilentServerEndsWithDispose) {
  const DisposeCase& c = GetParam();
  options_.update_timeout = 1s;
  if (c.periodic) {
    options_.update_tick = 20ms;
    options_.update_min_age_seconds = 3600;
  }
  StartEngine();
  ASSERT_TRUE(Install({Checking(c.script)}).ok());
  std::future<Updates> route;
  if (c.route)
    route = std::async(std::launch::async,
                       [this] { return engine_->ExtensionGetUpdates("ext", 1, 0); });
  ASSERT_TRUE(store_.server().WaitForRequests(1, 5s));

  engine_->Dispose();
  const std::string log_at_dispose = Log();
  const size_t errors_at_dispose = analytics_->EventsNamed("control.kuv.extension.error").size();
  // Its answer was given before Dispose returned (its thread may still be on its way
  // out of the call).
  if (c.route) {
    EXPECT_FALSE(route.get().ok());
  }
  // Past the check's own limit: whatever was still to come would have come.
  std::this_thread::sleep_for(options_.update_timeout + 500ms);
  EXPECT_EQ(Log(), log_at_dispose);
  EXPECT_EQ(analytics_->EventsNamed("control.kuv.extension.error").size(), errors_at_dispose);
  EXPECT_EQ(store_.server().requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Callers, EngineUpdatesDisposeTest,
    testing::Values(DisposeCase{.name = "Script",
                                .script = R"(kuv.runtime.requestUpdateCheck().then(
                        u => console.log("answered " + JSON.stringify(u)),
                        e => console.log("rejected " + e));)",
                                .periodic = false,
                                .route = false},
                    DisposeCase{.name = "Periodic", .script = "", .periodic = true, .route = false},
                    DisposeCase{.name = "Route", .script = "", .periodic = false, .route = true}),
    [](const testing::TestParamInfo<DisposeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kuv::enginetest
