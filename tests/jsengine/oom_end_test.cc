// The engine still ends the process for memory when a builtin step needs more than all
// the room an isolate has to unwind, and for a fatal error of its own (an invalid size);
// either way the isolate's record is left first.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace jsengine_test {
namespace {

struct EndCase {
  const char* name;
  // Empty: the child's own script, which runs out of memory.
  std::string script;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class OomEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(OomEndTest, TheProcessLeavesTheIsolatesRecordBeforeItEnds) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("record");
  std::vector<std::string> args = {KUV_OOM_CHILD, path, "hog\n"};
  if (!GetParam().script.empty()) args.push_back(GetParam().script);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(testsupport::ReadFile(path), "hog\n");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, OomEndTest,
    testing::Values(EndCase{.name = "OutOfMemory", .script = ""},
                    EndCase{.name = "InvalidSize", .script = "'x'.repeat(2 ** 28).split('');"}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jsengine_test
