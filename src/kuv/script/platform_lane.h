// The lane by which the platform's events and messages reach the scripts of one
// extension: one at a time, in the order they were entered (the platform's requests in
// arrival order, each request's scripts in load order), each as a task of its own
// script's queue, so that it runs in order with that script's other work and never on
// the thread that drains the platform's connection. The next delivery goes to its
// script's queue once the one before it has run, or was dropped unrun.
//
// A delivery that never returns (a script stuck where no stop reaches it) holds the lane
// for good; the extension's scripts are then stopped and unloaded, which closes the lane:
// what waits in it is dropped unrun, letting go of what it holds (an answer to the
// platform, which then counts no more in its connection's inbox). The next scripts of
// the extension get a lane of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "kuv/script/script_task_queue.h"

namespace kuv {

class PlatformLane : public std::enable_shared_from_this<PlatformLane> {
 public:
  static std::shared_ptr<PlatformLane> New();

  PlatformLane(const PlatformLane&) = delete;
  PlatformLane& operator=(const PlatformLane&) = delete;

  // Runs `task` as a task of `queue` after every delivery entered before it. Dropped
  // unrun, here and now, once the lane is closed.
  void Enter(std::shared_ptr<ScriptTaskQueue> queue, std::function<void()> task);
  // Drops what waits, and from now on whatever is entered; a delivery under way goes on.
  void Close();

  // Deliveries entered and not yet handed to their queue.
  std::size_t waiting() const;

 private:
  PlatformLane() = default;

  struct Delivery {
    std::shared_ptr<ScriptTaskQueue> queue;
    std::function<void()> task;
  };
  // Ends the turn of the delivery under way when the task that holds it goes, run or not.
  class Turn;

  // Hands the next waiting delivery to its queue. `turns_` counts the hand-overs asked
  // for: whoever raises it from zero hands over until it falls back, so that a delivery
  // dropped inside its queue's Post (its turn ending on this very thread) never nests.
  void Advance();
  void HandOverNext();
  void TurnEnded();

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::mutex mu_;  // guards the fields below; never held while a task is posted
  std::deque<Delivery> waiting_;
  // A delivery is in its queue and its turn has not ended.
  bool busy_ = false;
  bool closed_ = false;
  std::atomic<std::size_t> turns_{0};
};

}  // namespace kuv
