// For engine tests that leave a thread stuck inside the script engine, which keeps
// running until its process ends: the test body runs in a child process of its own (this
// executable, filtered to the one test), which ends with _exit as the control process
// does, the thread still running. The parent only waits for it, with a bound.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kuv::enginetest {

inline constexpr const char* kChildVariable = "KUV_STUCK_SCRIPT_CHILD";

// Runs the current test again in a child process; true when it passed there. `limit` is
// far above what a child needs, so that only a hang reaches it.
inline bool PassesInAChild(std::chrono::seconds limit = std::chrono::seconds(60)) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args = {
      "/proc/self/exe",
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = {std::string(kChildVariable) + "=1"};
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "posix_spawn failed";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the child hung";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool InTheChild() { return std::getenv(kChildVariable) != nullptr; }

// In the child: ends it at once, the stuck thread still running.
[[noreturn]] inline void EndChild() {
  std::fflush(nullptr);
  ::_exit(testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace kuv::enginetest
