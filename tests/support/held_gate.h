// A gate that a host call waits at until the test opens it: a script stuck where no stop
// reaches it (as inside an engine builtin that never looks at one), which returns when
// the test says. The wait has a bound, so that a test that finds something waiting
// behind it still ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

class HeldGate {
 public:
  explicit HeldGate(std::chrono::milliseconds give_up_after) : give_up_after_(give_up_after) {}

  // Waits until the gate is open, or for `give_up_after` at most.
  void Hold() {
    std::unique_lock lock(mu_);
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, give_up_after_, [this] { return open_; });
  }
  // Waits until a Hold has begun.
  void WaitHeld() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return held_; });
  }
  void Open() {
    {
      const std::lock_guard lock(mu_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  const std::chrono::milliseconds give_up_after_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

}  // namespace testsupport
