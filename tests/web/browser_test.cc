/*
 * Starts a shell script through StartURLOpener while the calling thread has four shutdown signals
 * blocked and the process ignores SIGPIPE. The script copies its own signal masks from /proc into
 * a file, and the test waits for that file and checks the bits.
 */
#include "web/browser.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace web {
namespace {

// The opener (and the browser it may turn into) must not inherit what the control
// process does with its signals: shutdown signals blocked for sigwait, SIGPIPE ignored.
TEST(URLOpenerTest, OpenerStartsWithOrdinarySignalHandling) {
  testsupport::TempDir dir;
  const std::string out = dir.Join("status");
  // `$$` is the shell's own process id, so grep reads the shell's masks and not its own. The
  // rename makes `out` appear complete, so the wait below cannot end on a half-written file.
  const std::string script =
      dir.WriteFile("report.sh", "grep -E '^Sig(Blk|Ign):' /proc/$$/status > " + out +
                                     ".part && mv " + out + ".part " + out + "\n");

  sigset_t shutdown, previous;
  sigemptyset(&shutdown);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&shutdown, signal);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &shutdown, &previous), 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  const util::Error err = StartURLOpener("sh", script);
  // Both settings are put back before the first assertion on `err`, so a failed start does not
  // leak them into later tests.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_FALSE(err) << err.Message();

  testsupport::WaitUntil([&] { return std::filesystem::exists(out); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(10));
  const std::string status = testsupport::ReadFile(out);
  std::smatch blocked, ignored;
  ASSERT_TRUE(std::regex_search(status, blocked, std::regex(R"(SigBlk:\s*([0-9a-f]+))"))) << status;
  ASSERT_TRUE(std::regex_search(status, ignored, std::regex(R"(SigIgn:\s*([0-9a-f]+))"))) << status;
  // The masks are hexadecimal with signal n at bit n - 1: SIGTERM, 15, is 0x4000.
  const uint64_t blocked_mask = std::stoull(blocked[1], nullptr, 16);
  const uint64_t ignored_mask = std::stoull(ignored[1], nullptr, 16);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    EXPECT_EQ(blocked_mask & (uint64_t{1} << (signal - 1)), 0u) << "signal " << signal;
  }
  EXPECT_EQ(ignored_mask & (uint64_t{1} << (SIGPIPE - 1)), 0u);
}

}  // namespace
}  // namespace web
