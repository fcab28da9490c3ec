/*
 * Pins the process to UTC before the first test runs, through a global gtest environment
 * registered during static initialization, and supplies a constant clock.
 */
#include "local_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace analytics {
namespace {

class UtcEnvironment : public testing::Environment {
 public:
  void SetUp() override { SetLocalZone("UTC0"); }
};

[[maybe_unused]] testing::Environment* const kUtcEnvironment =
    testing::AddGlobalTestEnvironment(new UtcEnvironment());  // gtest takes ownership

}  // namespace

void SetLocalZone(const char* rule) {
  // The 1 replaces a TZ value inherited from the environment.
  setenv("TZ", rule, 1);
  tzset();
}

std::chrono::system_clock::time_point FixedTime() {
  using namespace std::chrono;
  return sys_days{year{2026} / March / 1} + hours{10} + minutes{20} + seconds{30};
}

}  // namespace analytics
