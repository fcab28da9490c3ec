// Tasks that run one after the other, in the order they were posted, on a shared pool.
// The messages of one platform connection are handled this way: in arrival order, as
// the connection's read loop would, but never on an I/O thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "http/worker_pool.h"

namespace kuv {

class RPCSerialQueue {
 public:
  explicit RPCSerialQueue(std::shared_ptr<http::WorkerPool> pool);

  // Never waits for a running task. Tasks posted after the pool has shut down never run.
  void Post(std::function<void()> task);

 private:
  struct State {
    std::mutex mu;
    std::deque<std::function<void()>> tasks;
    bool draining = false;
  };
  static void Drain(const std::shared_ptr<State>& state);

  const std::shared_ptr<http::WorkerPool> pool_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kuv
