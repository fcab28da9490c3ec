// The README's "Your first extension" as a new user follows it: the example it shows is
// the one in examples/hello, and its shell session, run as written with bash and curl
// against the built program, installs, watches and removes that example. A README
// change that breaks the sequence, or a program change that breaks the README, fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "markdown_blocks.h"
#include "support/temp_dir.h"
#include "sysutil/launch_config.h"
#include "sysutil/process.h"

#ifdef KUV_CONTROL_BINARY

namespace control {
namespace {

using testing::HasSubstr;

const char kReadme[] = KUV_SOURCE_DIR "/README.md";
const char kExample[] = KUV_SOURCE_DIR "/examples/hello";
const char kSection[] = "## Your first extension";
// The address the README's session is written for; the test puts the real one in.
const char kReadmeAddress[] = "127.0.0.1:40321";

constexpr std::chrono::seconds kStartLimit{20};
// Well below the first update check of an installed extension (a minute after its
// start), which would ask the store.
constexpr std::chrono::seconds kSessionLimit{40};
constexpr std::chrono::seconds kLogLimit{10};
constexpr std::chrono::seconds kExitLimit{5};

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string FullPath(const std::string& program) {
  util::Result<std::string> path = sysutil::LookPath(program, std::nullopt);
  return path.ok() ? *path : "";
}

TEST(FirstExtensionTest, ReadmeShowsTheExampleAsItIs) {
  ExpectSectionShowsExample(kReadme, kSection, kExample);
}

class FirstExtensionSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    // A machine with a real local agent would lead the process to the real store.
    if (std::filesystem::exists(sysutil::kAgentLockFile)) {
      GTEST_SKIP() << "a local agent runs on this machine";
    }
    std::filesystem::create_directories(dir_.Join("home"));
    std::filesystem::create_directories(work() + "/examples");
    std::filesystem::copy(kExample, work() + "/examples/hello",
                          std::filesystem::copy_options::recursive);
    const char* path = std::getenv("PATH");
    environment_ = {"HOME=" + dir_.Join("home"), std::string("PATH=") + (path ? path : "")};
  }

  std::string work() const { return dir_.Join("work"); }

  std::string Log() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(work() + "/data/logs")) {
      text += testsupport::ReadFile(entry.path().string());
    }
    return text;
  }

  // Polls the log until it holds every part; the parts it lacks at the deadline.
  std::vector<std::string> AwaitLog(const std::vector<std::string>& parts) const {
    const auto deadline = std::chrono::steady_clock::now() + kLogLimit;
    for (;;) {
      const std::string log = Log();
      std::vector<std::string> missing;
      for (const std::string& part : parts) {
        if (log.find(part) == std::string::npos) missing.push_back(part);
      }
      if (missing.empty() || std::chrono::steady_clock::now() > deadline) return missing;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  testsupport::TempDir dir_;
  std::vector<std::string> environment_;
};

TEST_F(FirstExtensionSessionTest, ReadmeSessionInstallsWatchesAndRemovesTheExample) {
  const std::vector<std::string> blocks =
      FencedBlocks(Section(testsupport::ReadFile(kReadme), kSection), "sh");
  ASSERT_FALSE(blocks.empty()) << "no shell session in \"" << kSection << "\"";
  std::string session;
  for (const std::string& block : blocks) session += block;
  ASSERT_THAT(session, HasSubstr(kReadmeAddress)) << "the session names no address to call";
  const std::string bash = FullPath("bash");
  ASSERT_FALSE(bash.empty()) << "bash not found";
  ASSERT_FALSE(FullPath("curl").empty()) << "curl not found (scripts/deps.sh installs it)";

  ChildProcess program(KUV_CONTROL_BINARY, {}, work(), environment_, dir_.Join("stderr.txt"));
  const std::optional<std::string> address = program.ReadLine(kStartLimit);
  ASSERT_TRUE(address && address->starts_with("127.0.0.1:"))
      << testsupport::ReadFile(dir_.Join("stderr.txt"));

  // -e and -u: a failing step or a misspelt name ends the session.
  ChildProcess shell(bash, {"-eu", "-c", ReplaceAll(session, kReadmeAddress, *address)}, work(),
                     environment_, dir_.Join("session-stderr.txt"));
  ASSERT_TRUE(shell.started());
  const std::string output = shell.ReadRest(kSessionLimit);
  const std::optional<int> status = shell.Wait(kExitLimit);
  const std::string trace = "session output:\n" + output + "\nsession errors:\n" +
                            testsupport::ReadFile(dir_.Join("session-stderr.txt"));
  ASSERT_EQ(status, std::optional<int>(0)) << trace;

  std::smatch match;
  ASSERT_TRUE(std::regex_search(output, match, std::regex(R"re("extension_id":"([a-z]{32})")re")))
      << trace;
  const std::string id = match[1];
  EXPECT_THAT(output, HasSubstr(R"("name":"Hello")"));
  EXPECT_THAT(output, HasSubstr(R"({"count":1,"list":[{"id":")" + id + "\""));
  EXPECT_THAT(output, HasSubstr(R"({"error":"No error"})"));
  EXPECT_THAT(output, HasSubstr(id + "/console: console.log: hello: 1 second later\n"));
  EXPECT_THAT(output, testing::EndsWith("{}\n{}\n{\"count\":0,\"list\":[]}\n"))
      << "disabled, uninstalled, gone from the list";
  if (HasFailure()) ADD_FAILURE() << trace;

  EXPECT_THAT(AwaitLog({id + "/console: console.log: hello: started",
                        id + "/console: console.info: hello: I am Hello 1.0.0",
                        id + "/console: console.warn: hello: disabled, goodbye"}),
              testing::IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(work() + "/examples/hello/manifest.json"))
      << "a folder installed from a path stays";

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(kExitLimit), std::optional<int>(0));
}

}  // namespace
}  // namespace control

#endif  // KUV_CONTROL_BINARY
