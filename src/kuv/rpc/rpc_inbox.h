// The messages of one platform connection on their way to the service's workers: they
// are handled one after the other, in arrival order, as the connection's read loop
// would, but never on an I/O thread. The inbox is bounded in messages and in bytes (the
// message being handled included): when it is full the connection stops reading, so
// that TCP makes the peer wait, and it reads again once the inbox has drained to half.
// A request whose answer comes later stays counted until it is answered.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "util/worker_pool.h"

namespace kuv {

class RPCInbox {
 public:
  struct Limits {
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };
  // `pause` is called with true when the inbox fills and with false when it may take
  // more again, under the inbox's lock: it must only tell the connection.
  RPCInbox(std::shared_ptr<util::WorkerPool> pool, Limits limits,
           std::function<void(bool pause)> pause);

  // Queues the handling of a message of `bytes` bytes. Never waits for a running task.
  // Tasks posted after the pool has shut down never run.
  void PostMessage(std::size_t bytes, std::function<void()> task);
  // Runs `task` on this thread at once when nothing is queued or being handled (the
  // caller must be the connection's only poster, its reading thread); false, running
  // nothing, otherwise. For work that only hands on: the reading thread waits for it.
  bool RunNowIfIdle(const std::function<void()>& task);
  // Queues work that is no message (the end of the connection): it runs after every
  // message posted before it and is never counted.
  void Post(std::function<void()> task);

  // Messages queued or being handled, and their bytes.
  std::size_t messages() const;
  std::size_t bytes() const;

 private:
  struct State;

 public:
  // Counts one message of `bytes` bytes in the inbox for as long as it lives, as if it
  // were still being handled: a request whose handler returned before it answered.
  class Hold {
   public:
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();

   private:
    friend class RPCInbox;
    Hold(std::shared_ptr<State> state, std::size_t bytes)
        : state_(std::move(state)), bytes_(bytes) {}
    void Release();

    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
  };
  // May stop the connection's reading, as a message posted now would.
  Hold HoldMessage(std::size_t bytes);

 private:
  struct Item {
    std::function<void()> task;
    std::size_t bytes = 0;
    bool counted = false;
  };
  struct State {
    // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
    mutable std::mutex mu;
    std::deque<Item> items;
    bool draining = false;
    std::size_t messages = 0;
    std::size_t bytes = 0;
    bool paused = false;
    Limits limits;
    std::function<void(bool)> pause;
  };
  void Push(Item item);
  // Takes one message off the counts; `mu` is held.
  static void UncountLocked(State& state, std::size_t bytes);
  // Adds one message to the counts; `mu` is held.
  static void CountLocked(State& state, std::size_t bytes);
  // Hands the queued items to the pool; `draining` is set.
  void StartDrain();
  static void Drain(const std::shared_ptr<State>& state);

  const std::shared_ptr<util::WorkerPool> pool_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kuv
