/*
 * Checks how the machine ID is chosen from two candidate files and how kernel details are read
 * from the output of `uname`. The ID tests write their files into a temporary directory, so the
 * host's own ID plays no part. The fixture tests write a shell script named uname and pass its
 * environment to GetMachineInfo, so each test decides what the program prints and how it exits.
 * The CPU count and host name are compared with what the system reports to the test process
 * itself.
 */
#include "sysutil/machine_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "fake_program.h"
#include "support/temp_dir.h"

namespace sysutil {
namespace {

TEST(GetMachineIDTest, PrefersDbusFileAndTrimsIt) {
  struct Case {
    const char* dbus;  // null: the file is missing
    const char* etc;
    const char* want;
  };
  // The last row shows that presence decides, not content: an empty first file gives an empty ID
  // and the second file is not used. Blanks and newlines are cut from both ends.
  const Case cases[] = {
      {"0123abcd\n", "ignored\n", "0123abcd"},
      {"\n\n  0123abcd \t\n", nullptr, "0123abcd"},
      {nullptr, "fedcba98\n", "fedcba98"},
      {"", "not used", ""},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    MachineIdFiles files{dir.Join("dbus-machine-id"), dir.Join("etc-machine-id")};
    if (c.dbus != nullptr) dir.WriteFile("dbus-machine-id", c.dbus);
    if (c.etc != nullptr) dir.WriteFile("etc-machine-id", c.etc);
    util::Result<std::string> id = GetMachineID(files);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    EXPECT_EQ(*id, c.want);
  }
}

TEST(GetMachineIDTest, BothFilesMissingReportsTheSecond) {
  testsupport::TempDir dir;
  // Neither path exists, so the read falls through from the first to the second, and the second
  // failure is the one returned.
  util::Result<std::string> id = GetMachineID({dir.Join("a"), dir.Join("b")});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(),
            "failed to read dbus file: open " + dir.Join("b") + ": no such file or directory");
}

class GetMachineInfoTest : public testing::Test {
 protected:
  // Rewrites the script on each call, so one test can run several bodies in turn in the same
  // directory.
  util::Result<MachineInfo> RunWithUname(const std::string& body) {
    testsupport::WriteFakeProgram(dir_, "uname", body);
    ProcessOptions options;
    options.environment = testsupport::FakeProgramEnvironment(dir_);
    return GetMachineInfo(options);
  }

  testsupport::TempDir dir_;
};

TEST_F(GetMachineInfoTest, FillsFieldsFromTheFourWords) {
  // The arguments and the input come through as they should.
  util::Result<MachineInfo> info = RunWithUname(
      "[ \"$*\" = -srio ] || exit 9\n"
      "[ \"$(cat)\" = 'some input' ] || exit 8\n"
      "echo 'Linux 6.1.0-18-amd64 x86_64 GNU/Linux'\n");
  // The script exits with 9 or 8 when its arguments or input differ, which would turn the result
  // into an "exit status" failure here.
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->go_os, "linux");
  EXPECT_EQ(info->kernel, "Linux");
  EXPECT_EQ(info->core, "6.1.0-18-amd64");
  EXPECT_EQ(info->platform, "x86_64");
  EXPECT_EQ(info->os, "GNU/Linux");
  EXPECT_GE(info->cpus, 1);
  // The array is zeroed and gethostname is given one byte less than its size, so the name stays
  // terminated even at full length.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(info->hostname, host);
}

TEST_F(GetMachineInfoTest, ExtraWordsAreIgnored) {
  util::Result<MachineInfo> info = RunWithUname("echo 'Linux 6.1 x86_64 GNU/Linux extra words'\n");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->os, "GNU/Linux");
}

TEST_F(GetMachineInfoTest, ShortOrFailedOutputIsAFailure) {
  struct Case {
    const char* body;
    const char* want;
  };
  // The exit status outranks the output: the last row prints four good words, exits with 2 and
  // still fails. The quoted output lacks the newline that echo adds.
  const Case cases[] = {
      {"true\n", "unexpected uname output: \"\""},
      {"echo 'Linux 6.1 x86_64'\n", "unexpected uname output: \"Linux 6.1 x86_64\""},
      // Two spaces make an empty piece: splitting is at single spaces.
      {"echo 'Linux  6.1'\n", "unexpected uname output: \"Linux  6.1\""},
      {"echo broken >&2\nexit 1\n", "exit status 1"},
      {"echo 'Linux 6.1 x86_64 GNU/Linux'\nexit 2\n", "exit status 2"},
  };
  for (const Case& c : cases) {
    util::Result<MachineInfo> info = RunWithUname(c.body);
    ASSERT_FALSE(info.ok()) << c.body;
    EXPECT_EQ(info.error().Message(), c.want) << c.body;
  }
}

TEST_F(GetMachineInfoTest, MissingUnameIsAFailure) {
  ProcessOptions options;
  // PATH names a single directory into which this test has put no program, so the host's real
  // uname cannot be found instead.
  options.environment = std::vector<std::string>{"PATH=" + dir_.Join("bin")};
  util::Result<MachineInfo> info = GetMachineInfo(options);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().Message(), "exec: \"uname\": executable file not found in $PATH");
}

TEST_F(GetMachineInfoTest, BrokenPipeIsRetriedAFewTimesOnly) {
  // The first two runs answer "broken pipe", then a good answer: retried until it comes.
  const std::string count = dir_.Join("count");
  // Each run adds its line before counting, so the count includes the current run: runs 1 and 2
  // see 1 and 2 and answer "broken pipe", run 3 sees 3 and answers well. The retry depends on the
  // printed text, since those runs exit with 0.
  util::Result<MachineInfo> info =
      RunWithUname("echo x >> '" + count +
                   "'\n"
                   "if [ $(wc -l < '" +
                   count +
                   "') -le 2 ]; then echo 'write: broken pipe'; exit 0; fi\n"
                   "echo 'Linux 6.1 x86_64 GNU/Linux'\n");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->kernel, "Linux");
  EXPECT_EQ(testsupport::ReadFile(count), "x\nx\nx\n");

  // A program that always answers so is not run for ever.
  const std::string forever = dir_.Join("forever");
  info = RunWithUname("echo x >> '" + forever + "'\necho 'broken pipe'\n");
  ASSERT_FALSE(info.ok());
  // Five lines mean five runs in all: the first try and four retries.
  EXPECT_EQ(testsupport::ReadFile(forever), "x\nx\nx\nx\nx\n");
}

TEST(CountCPUsTest, MatchesTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process ID 0 asks about the caller, so a test process confined to some of the CPUs expects
  // just those to be counted.
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(CountCPUs(), CPU_COUNT(&set));
}

}  // namespace
}  // namespace sysutil
