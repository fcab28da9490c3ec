// The analytics tests read record times and batch file names in local time: they run
// in a fixed zone, UTC unless a test switches to another POSIX zone rule.
#pragma once

#include <chrono>

namespace analytics {

// Sets TZ to a POSIX rule ("UTC0", "KUV-2") and applies it at once.
void SetLocalZone(const char* rule);

// 2026-03-01 10:20:30 UTC: the fixed clock of the tests.
std::chrono::system_clock::time_point FixedTime();

// Restores UTC when a test that changed the zone ends.
class ScopedLocalZone {
 public:
  explicit ScopedLocalZone(const char* rule) { SetLocalZone(rule); }
  ~ScopedLocalZone() { SetLocalZone("UTC0"); }
  ScopedLocalZone(const ScopedLocalZone&) = delete;
  ScopedLocalZone& operator=(const ScopedLocalZone&) = delete;
};

}  // namespace analytics
