// A timer callback stopped at a limit logs why its call failed: the script was stopped,
// and at which limit, rather than a bare "failed to call function:".
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kuv/engine/stopped_extension_fixture.h"

namespace kuv::enginetest {
namespace {

constexpr const char* kModules = R"({"console":{},"timers":{}})";

struct StoppedCallCase {
  std::string name;
  std::function<void(EngineOptions&)> limit;
  std::string script;
  std::string line;
};

void PrintTo(const StoppedCallCase& c, std::ostream* os) { *os << c.name; }

class StoppedCallLogTest : public StoppedExtensionTest,
                           public testing::WithParamInterface<StoppedCallCase> {};

TEST_P(StoppedCallLogTest, TheFailedCallSaysWhy) {
  const StoppedCallCase& c = GetParam();
  c.limit(options_);
  StartEngine();
  ASSERT_FALSE(Install({Ext("stopped", kModules, {{"main.js", c.script}})}));
  ASSERT_TRUE(WaitStopped("stopped")) << Log();
  EXPECT_TRUE(WaitForLogCount(c.line + "\n", 1));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, StoppedCallLogTest,
    testing::Values(
        StoppedCallCase{
            .name = "RunTime",
            .limit = [](EngineOptions& o) { o.script_run_limit = std::chrono::milliseconds(300); },
            .script = "setTimeout(function () { for (;;) {} }, 1);",
            .line = "ERROR stopped/timers: setTimeout: v8: failed to call function: execution "
                    "terminated: the script ran longer than 300 ms without returning"},
        StoppedCallCase{
            .name = "Heap",
            .limit = [](EngineOptions& o) { o.script_heap_limit = size_t{16} << 20; },
            // One run that fills the heap: a heap found full only after a run has ended
            // stops the isolate with no call failing.
            .script = "var hog = []; setTimeout(function () { for (;;) hog.push([1, 2, 3]); }, 1);",
            .line = "ERROR stopped/timers: setTimeout: v8: failed to call function: execution "
                    "terminated: the isolate reached its heap limit of 16 MiB"}),
    [](const testing::TestParamInfo<StoppedCallCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kuv::enginetest
