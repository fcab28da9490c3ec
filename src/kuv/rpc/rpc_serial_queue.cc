/*
 * Keeps at most one drain per queue on the pool, which runs the tasks in order until none is left.
 */
#include "kuv/rpc/rpc_serial_queue.h"

#include <utility>

namespace kuv {

RPCSerialQueue::RPCSerialQueue(std::shared_ptr<http::WorkerPool> pool) : pool_(std::move(pool)) {}

void RPCSerialQueue::Post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    state_->tasks.push_back(std::move(task));
    if (state_->draining) return;
    state_->draining = true;
  }
  pool_->Post([state = state_] { Drain(state); });
}

void RPCSerialQueue::Drain(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(state->mu);
      if (state->tasks.empty()) {
        // Cleared under the same lock that found no task, so a concurrent Post starts a new drain.
        state->draining = false;
        return;
      }
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    task();
  }
}

}  // namespace kuv
