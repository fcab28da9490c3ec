#include "kuv/installer/phase_threads.h"

#include <condition_variable>
#include <mutex>

namespace kuv {
namespace {

struct Count {
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu;
  std::condition_variable ended;
  int running = 0;
};

// Never destroyed: a thread left behind at exit may still count itself out after the
// process's static objects are gone.
Count& TheCount() {
  static Count& count = *new Count;
  return count;
}

}  // namespace

void PhaseThreads::Started() {
  Count& count = TheCount();
  std::lock_guard lock(count.mu);
  ++count.running;
}

void PhaseThreads::Ended() {
  Count& count = TheCount();
  std::lock_guard lock(count.mu);
  if (--count.running == 0) count.ended.notify_all();
}

bool PhaseThreads::WaitAllEnded(std::chrono::milliseconds timeout) {
  Count& count = TheCount();
  std::unique_lock lock(count.mu);
  return count.ended.wait_for(lock, timeout, [&] { return count.running == 0; });
}

}  // namespace kuv
