// The engine still ends the process for memory when a builtin step needs more than all
// the room an isolate has to unwind; its handler leaves the isolate's record first.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace jsengine_test {
namespace {

TEST(OomEndTest, TheProcessLeavesTheIsolatesRecordBeforeItEnds) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("record");
  std::vector<std::string> args = {KUV_OOM_CHILD, path, "hog\n"};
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

}  // namespace
}  // namespace jsengine_test
