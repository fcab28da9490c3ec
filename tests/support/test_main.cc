// gtest main for tests that do not need the script engine.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // Servers under test write to sockets that clients may have closed.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
