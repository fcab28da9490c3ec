// The stepped Array.prototype.fill in an isolate that an enable or a reload reuses after
// a stop that did not disable: an onDisable listener that ran past the teardown's grace
// was stopped, and the stop must not outlive that run.
#include <gtest/gtest.h>

#include <string>

#include "kuv/engine/engine_fixture.h"
#include "kuv/engine/extension.h"

namespace kuv::enginetest {
namespace {

// Fills past the first step at every run of the script; its onDisable listener never
// returns, so every unload stops it.
constexpr char kFillScript[] = R"(
var b = new Array(70000);
var r = b.fill(3);
kuv.runtime.report("fill " + JSON.stringify([r === b, typeof r, b[0], b[69999]]));
kuv.runtime.onDisable.addListener(() => { for (;;) {} });
)";

constexpr char kFilled[] = R"(ext: fill [true,"object",3,3])";

class EngineSteppedFillTest : public EngineTest {
 protected:
  bool IsolateKept() {
    Engine::Lock lock = engine_->AcquireLock();
    const auto found = engine_->extensions().find("ext");
    return found != engine_->extensions().end() && found->second->isolate() != nullptr;
  }
};

TEST_F(EngineSteppedFillTest, ALongFillWorksInAnIsolateReusedAfterAStoppedListener) {
  StartEngine();
  ASSERT_TRUE(Install({Ext("ext", R"({"runtime":{}})", {{"main.js", kFillScript}})}).ok());
  ASSERT_EQ(log_->Count(kFilled), 1u);

  // Each row disables the extension, whose listener is stopped after the grace, and runs
  // the script again in the same isolate.
  struct Row {
    const char* name;
    util::Error (Engine::*run_again)(const std::string&);
  };
  const Row rows[] = {{"an enable", &Engine::ExtensionEnable},
                      {"a reload", &Engine::ExtensionReload}};
  size_t filled = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(engine_->ExtensionDisable("ext").ok());
    ASSERT_FALSE(engine_->ExtensionGetState("ext")->enabled);
    ASSERT_TRUE(IsolateKept()) << "the stop disposed the isolate";
    ASSERT_TRUE((*engine_.*row.run_again)("ext").ok());
    EXPECT_EQ(log_->Count(kFilled), ++filled);
  }
}

}  // namespace
}  // namespace kuv::enginetest
