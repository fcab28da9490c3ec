// gtest main for tests that use the script engine: V8 is started once per process,
// since it cannot be started again after it was disposed.
#include <gtest/gtest.h>
#include <libplatform/libplatform.h>
#include <v8.h>

#include <csignal>
#include <memory>

namespace {

class V8Environment : public testing::Environment {
 public:
  void SetUp() override {
    platform_ = v8::platform::NewDefaultPlatform();
    v8::V8::InitializePlatform(platform_.get());
    v8::V8::Initialize();
  }
  // V8 is left running: disposing it while a test's threads may still exit is riskier
  // than letting the process end.

 private:
  std::unique_ptr<v8::Platform> platform_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new V8Environment());  // gtest takes ownership
  return RUN_ALL_TESTS();
}
