/*
 * Checks how a child program is found, started, fed and reported on, using small shell scripts as
 * the programs. The fixture writes the scripts into a temporary directory and passes an
 * environment that leads to them, so the lookup works on that environment and not on the one of
 * the test process. The tests cover literal arguments, both output streams, large and unread
 * input, and the error texts for each kind of ending. LookPath is also tested alone, without
 * starting anything.
 */
#include "sysutil/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include "fake_program.h"
#include "support/temp_dir.h"

namespace sysutil {
namespace {

class RunProcessTest : public testing::Test {
 protected:
  // Builds a fresh set of options on each call, so a test may change its copy without affecting
  // later runs.
  ProcessOptions Options(std::string input = {}) {
    ProcessOptions options;
    options.stdin_data = std::move(input);
    options.environment = testsupport::FakeProgramEnvironment(dir_);
    return options;
  }

  testsupport::TempDir dir_;
};

TEST_F(RunProcessTest, PassesArgumentsLiterallyAndCapturesBothOutputs) {
  // The angle brackets make argument borders visible: a blank inside an argument stays inside one
  // pair, and the empty last argument still shows as "<>".
  testsupport::WriteFakeProgram(dir_, "tool",
                                "for a in \"$@\"; do printf '<%s>' \"$a\"; done\n"
                                "echo oops >&2\n");
  // Shell syntax in an argument stays text: no shell ever sees it.
  const ProcessOutput out = RunProcess("tool", {"a b", "$(echo x)", ";ls", ""}, Options());
  EXPECT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.stdout_data, "<a b><$(echo x)><;ls><>");
  EXPECT_EQ(out.stderr_data, "oops\n");
}

TEST_F(RunProcessTest, FeedsStandardInput) {
  testsupport::WriteFakeProgram(dir_, "echoer", "cat\n");
  const ProcessOutput out = RunProcess("echoer", {}, Options("some input"));
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.stdout_data, "some input");
}

TEST_F(RunProcessTest, DrainsLargeOutputsOnBothStreamsWhileFeedingInput) {
  // More than a pipe holds on each stream, and an input the program only reads after
  // writing: a helper that waited or wrote first would deadlock here.
  testsupport::WriteFakeProgram(dir_, "noisy",
                                "head -c 300000 /dev/zero | tr '\\0' o\n"
                                "head -c 300000 /dev/zero | tr '\\0' e >&2\n"
                                "wc -c\n");
  const ProcessOutput out = RunProcess("noisy", {}, Options(std::string(200000, 'i')));
  EXPECT_FALSE(out.error) << out.error.Message();
  // The byte count comes last on standard output, so the size is 300000 plus the 7 bytes of
  // "200000\n", which is 300007. It also proves that the input arrived whole.
  EXPECT_EQ(out.stdout_data.size(), 300000u + std::string("200000\n").size());
  EXPECT_TRUE(out.stdout_data.ends_with("200000\n"));
  EXPECT_EQ(out.stderr_data.size(), 300000u);
}

// Restores SIGPIPE's disposition when the test ends.
class ScopedSigpipeDefault {
 public:
  // std::signal returns the earlier handler, kept for the destructor. The default action of
  // SIGPIPE ends the process, so under this guard an unprotected write to a closed pipe would take
  // the whole test program down.
  ScopedSigpipeDefault() { old_ = std::signal(SIGPIPE, SIG_DFL); }
  ~ScopedSigpipeDefault() { std::signal(SIGPIPE, old_); }
  ScopedSigpipeDefault(const ScopedSigpipeDefault&) = delete;
  ScopedSigpipeDefault& operator=(const ScopedSigpipeDefault&) = delete;

 private:
  void (*old_)(int) = SIG_DFL;
};

TEST_F(RunProcessTest, InputThatIsNeverReadIsNoFailure) {
  // Even where SIGPIPE is not ignored, a program that closes its input must not end
  // this process.
  const ScopedSigpipeDefault sigpipe;
  testsupport::WriteFakeProgram(dir_, "deaf", "exec 0<&-\necho done\n");
  // One MiB is more than a pipe holds by default on Linux, so the input cannot simply vanish into
  // the buffer and the writer has to meet the closed end.
  const ProcessOutput out = RunProcess("deaf", {}, Options(std::string(1 << 20, 'x')));
  EXPECT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.stdout_data, "done\n");
}

TEST_F(RunProcessTest, ReportsHowTheProgramEnded) {
  struct Case {
    const char* body;
    const char* want;
  };
  // In the script `$$` is the shell's own process ID, so the last two rows end by a signal they
  // send themselves. Such an ending is reported by the signal's name and not as an exit status.
  const Case cases[] = {
      {"echo partial\nexit 3\n", "exit status 3"},
      {"kill -KILL $$\n", "signal: killed"},
      {"kill -TERM $$\n", "signal: terminated"},
  };
  for (const Case& c : cases) {
    testsupport::WriteFakeProgram(dir_, "ender", c.body);
    const ProcessOutput out = RunProcess("ender", {}, Options());
    EXPECT_EQ(out.error.Message(), c.want) << c.body;
  }
  // Output captured before a failing exit is kept next to the error.
  testsupport::WriteFakeProgram(dir_, "ender", "echo partial\nexit 3\n");
  EXPECT_EQ(RunProcess("ender", {}, Options()).stdout_data, "partial\n");
}

TEST_F(RunProcessTest, ProgramThatCannotBeStartedIsReported) {
  // The script exists and is executable, so the lookup succeeds and only the start fails. The
  // missing file is the interpreter on its first line, yet the message names the script.
  const std::string path = dir_.WriteFile("bin/orphan", "#!/nonexistent/interpreter\n");
  ::chmod(path.c_str(), 0755);
  EXPECT_EQ(RunProcess("orphan", {}, Options()).error.Message(),
            "fork/exec " + path + ": no such file or directory");
}

TEST_F(RunProcessTest, MissingProgramReadsAsNotFoundInPath) {
  const ProcessOutput out = RunProcess("gnome-extensions", {"enable", "x"}, Options());
  EXPECT_EQ(out.error.Message(), "exec: \"gnome-extensions\": executable file not found in $PATH");
  // A file that is there but not executable is passed over the same way.
  dir_.WriteFile("bin/plain", "#!/bin/sh\n");
  EXPECT_EQ(RunProcess("plain", {}, Options()).error.Message(),
            "exec: \"plain\": executable file not found in $PATH");
}

TEST_F(RunProcessTest, ChildGetsExactlyTheGivenEnvironment) {
  testsupport::WriteFakeProgram(dir_, "env-dump", "env | sort\n");
  ProcessOptions options = Options();
  // Options() has filled the optional environment, so it can be extended in place. The absence of
  // HOME below shows that the parent's variables are not merged in.
  options.environment->push_back("KUV_MARKER=1");
  const ProcessOutput out = RunProcess("env-dump", {}, options);
  EXPECT_FALSE(out.error);
  EXPECT_NE(out.stdout_data.find("KUV_MARKER=1\n"), std::string::npos);
  EXPECT_EQ(out.stdout_data.find("HOME="), std::string::npos);
}

TEST(LookPathTest, UsesThePathOfTheGivenEnvironment) {
  testsupport::TempDir dir;
  const std::string tool = testsupport::WriteFakeProgram(dir, "only-here", "true\n");
  // The search list has a missing directory, an empty entry and then the right one, so the lookup
  // must get past the first two.
  const std::vector<std::string> env = {"PATH=/nonexistent::" + dir.Join("bin")};
  util::Result<std::string> found = LookPath("only-here", env);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, tool);
  // An empty PATH and an environment with no PATH at all both give an error, not an empty result.
  EXPECT_FALSE(LookPath("only-here", std::vector<std::string>{"PATH="}).ok());
  EXPECT_FALSE(LookPath("only-here", std::vector<std::string>{}).ok());
}

}  // namespace
}  // namespace sysutil
