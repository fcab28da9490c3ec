// Waiting for a condition that another thread makes true, where the test has nothing to
// wait on but the condition itself.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Calls `done` until it returns true, sleeping `interval` between calls, for at most
// `timeout`; true when it held. `done` may act as well as look (send a request, reap a
// child), as it runs once per round.
template <typename Predicate>
bool WaitUntil(Predicate&& done, std::chrono::milliseconds timeout = std::chrono::seconds(5),
               std::chrono::milliseconds interval = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace testsupport
