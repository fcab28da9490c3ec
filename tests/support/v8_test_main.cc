// gtest main for tests that use the script engine: V8 is started once per process,
// through the binding's own initialisation, since it cannot be started again after it
// was disposed.
#include <gtest/gtest.h>

#include <csignal>

#include "jsengine/engine.h"

namespace {

class V8Environment : public testing::Environment {
 public:
  void SetUp() override {
    jsengine::InitializePlatform();
    ASSERT_TRUE(jsengine::Initialize());
  }
  // V8 is left running: disposing it while a test's threads may still exit is riskier
  // than letting the process end.
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new V8Environment());  // gtest takes ownership
  return RUN_ALL_TESTS();
}
