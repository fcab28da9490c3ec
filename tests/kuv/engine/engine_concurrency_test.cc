// The engine's lock under load: many callers and scripts that call back into the
// engine from their tasks, without a deadlock; and the clear end of a re-entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>

#include "kuv/api/errors.h"
#include "kuv/engine/engine_fixture.h"

namespace kuv::enginetest {
namespace {

// The state() calls, made at load and on each enable, go back into the engine from the script
// while other threads are calling it. The remaining listeners only report, which keeps events
// flowing to the script.
constexpr char kBusyScript[] = R"(
const r = kuv.runtime;
r.state().then(s => r.report("state " + s));
r.onEnable.addListener(() => r.state().then(s => r.report("state " + s)));
r.onDisable.addListener(() => r.report("disabled"));
r.onPermissionGrant.addListener(p => r.report("granted"));
r.onModuleLoad.addListener(m => r.report("loaded " + m.id));
)";

// The optional parts are what the workers switch at run time: alpha.write is granted and revoked,
// and beta is loaded and unloaded.
constexpr char kBusyModules[] = R"({
  "runtime": {},
  "alpha": {"permissions": ["alpha.read"], "optional_permissions": ["alpha.write"]},
  "beta": {"optional": true}
})";

TEST_F(EngineTest, ManyCallersAndScriptsNeverDeadlock) {
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  platform->SetEcho(testsupport::PlatformEcho::kAnswer);
  const std::vector<std::string> ids = {"e1", "e2", "e3"};
  std::vector<TestExtension> extensions;
  for (const std::string& id : ids)
    extensions.push_back(Ext(id, kBusyModules, {{"main.js", kBusyScript}}));
  ASSERT_TRUE(Install(extensions).ok());
  ASSERT_TRUE(engine_->ModuleGrant("alpha", "alpha.write").ok());
  // This report proves that a script has already had an answer from the engine before the load
  // begins.
  ASSERT_TRUE(log_->WaitFor("e1: state enabled"));

  constexpr int kThreads = 8;
  constexpr int kMaxCallsPerThread = 300;
  // Whichever bound comes first ends a worker: 300 calls, so at most 8 * 300 = 2400 in all, or 3
  // seconds. The deadline is looked at only between calls, so it cannot end a call that is stuck.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  std::atomic<int> calls{0};
  std::vector<std::future<void>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      // A fixed seed for each thread, 1 for the first and 7920 for the second, repeats the same
      // draws on every run; the interleaving of the threads still varies.
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; i < kMaxCallsPerThread && std::chrono::steady_clock::now() < deadline; ++i) {
        const std::string& id = ids[random() % ids.size()];
        // Results are discarded because the state a call meets depends on what the other threads
        // did just before. The test asks only that every call returns.
        switch (random() % 14) {
          case 0:
            (void)engine_->ExtensionEnable(id);
            break;
          case 1:
            (void)engine_->ExtensionDisable(id);
            break;
          case 2:
            (void)engine_->ExtensionReload(id);
            break;
          case 3:
            (void)engine_->ExtensionModuleLoad(id, "beta");
            break;
          case 4:
            (void)engine_->ExtensionModuleUnload(id, "beta");
            break;
          case 5:
            (void)engine_->ExtensionPermissionGrant(id, "alpha", "alpha.write");
            break;
          case 6:
            (void)engine_->ExtensionPermissionRevoke(id, "alpha", "alpha.write");
            break;
          case 7:
            (void)engine_->ExtensionGetList(2, random() % 3);
            break;
          case 8:
            (void)engine_->ExtensionGetState(id);
            break;
          case 9:
            (void)engine_->ExtensionGetPermissions(id);
            break;
          case 10:
            (void)engine_->ExtensionGetModules(id);
            break;
          case 11:
            (void)engine_->ModuleGetList(10, 0);
            break;
          case 12:
            (void)engine_->ExtensionGetError(id);
            break;
          case 13:
            // Reload takes a second draw, so it runs in about one of 14 * 8 = 112 rounds. A round
            // that draws this case but skips the reload still counts as a call below.
            if (random() % 8 == 0) (void)engine_->Reload();
            break;
        }
        calls.fetch_add(1);
      }
    }));
  }
  for (auto& worker : workers) {
    // Each wait allows 60 seconds, far more than the workers' own 3. The destructor of a future
    // from std::async blocks until its thread ends, so returning from the test after a deadlock
    // would hang; the abort ends the process instead.
    if (worker.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "engine callers did not finish: deadlock";
      std::abort();  // the waiting threads cannot be recovered
    }
  }
  EXPECT_GT(calls.load(), kThreads);

  // Everything still answers, and scripts still reach the engine from their tasks.
  for (const std::string& id : ids) ASSERT_TRUE(engine_->ExtensionDisable(id).ok());
  // Cleared after every extension is disabled, so that the report awaited below can only come from
  // the new enable and not from the load.
  log_->Clear();
  ASSERT_TRUE(engine_->ExtensionEnable("e2").ok());
  EXPECT_TRUE(log_->WaitFor("e2: state enabled"));
  // The library must still list all three extensions, though only e2 was enabled again.
  const LibraryManifest library = ReadLibrary();
  EXPECT_EQ(library.extensions.size(), ids.size());
}

TEST_F(EngineTest, TakingTheLockAgainOnItsThreadAbortsClearly) {
  // The threadsafe style starts the test program afresh for the death test, where the default
  // style only forks, and a fork carries over just the calling thread.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The engine is built inside the statement, so it and its held lock exist only in the child. If
  // building it fails, the child also dies by abort, but without the expected message, so the test
  // does not pass by mistake.
  EXPECT_DEATH(
      {
        EngineOptions options;
        options.module_loaders = &registry_;
        options.manage_script_engine = false;
        auto engine = NewEngine(MakeConfig(), Services{logger_, session_}, options);
        if (!engine.ok()) std::abort();
        Engine::Lock lock = (*engine)->AcquireLock();
        (void)(*engine)->ExtensionGetList(1, 0);
      },
      "engine lock was taken again by the thread that holds it");
}

}  // namespace
}  // namespace kuv::enginetest
