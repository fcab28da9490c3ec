#include "kuv/rpc/rpc_inbox.h"

#include <utility>

namespace kuv {

namespace {

bool Full(std::size_t messages, std::size_t bytes, const RPCInbox::Limits& limits) {
  return (limits.messages != 0 && messages >= limits.messages) ||
         (limits.bytes != 0 && bytes >= limits.bytes);
}

// Half the limits, so that a connection near the bound does not flip between reading
// and waiting on every message.
bool Drained(std::size_t messages, std::size_t bytes, const RPCInbox::Limits& limits) {
  return messages <= limits.messages / 2 && bytes <= limits.bytes / 2;
}

}  // namespace

RPCInbox::RPCInbox(std::shared_ptr<util::WorkerPool> pool, Limits limits,
                   std::function<void(bool)> pause)
    : pool_(std::move(pool)) {
  state_->limits = limits;
  state_->pause = std::move(pause);
}

void RPCInbox::PostMessage(std::size_t bytes, std::function<void()> task) {
  Push(Item{std::move(task), bytes, true});
}

void RPCInbox::Post(std::function<void()> task) { Push(Item{std::move(task), 0, false}); }

bool RPCInbox::RunNowIfIdle(const std::function<void()>& task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->draining || !state_->items.empty()) return false;
    state_->draining = true;  // what is posted meanwhile waits behind this task
  }
  try {
    task();
  } catch (...) {
    // The inbox must not stay taken: what waits goes to the pool.
    StartDrain();
    throw;
  }
  {
    std::lock_guard lock(state_->mu);
    if (state_->items.empty()) {
      state_->draining = false;
      return true;
    }
  }
  StartDrain();
  return true;
}

void RPCInbox::CountLocked(State& state, std::size_t bytes) {
  ++state.messages;
  state.bytes += bytes;
  if (!state.paused && Full(state.messages, state.bytes, state.limits)) {
    state.paused = true;
    if (state.pause) state.pause(true);
  }
}

void RPCInbox::UncountLocked(State& state, std::size_t bytes) {
  --state.messages;
  state.bytes -= bytes;
  if (state.paused && Drained(state.messages, state.bytes, state.limits)) {
    state.paused = false;
    if (state.pause) state.pause(false);
  }
}

RPCInbox::Hold RPCInbox::HoldMessage(std::size_t bytes) {
  std::lock_guard lock(state_->mu);
  CountLocked(*state_, bytes);
  return Hold(state_, bytes);
}

RPCInbox::Hold& RPCInbox::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    bytes_ = other.bytes_;
  }
  return *this;
}

RPCInbox::Hold::~Hold() { Release(); }

void RPCInbox::Hold::Release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    UncountLocked(*state_, bytes_);
  }
  state_.reset();
}

void RPCInbox::Push(Item item) {
  {
    std::lock_guard lock(state_->mu);
    if (item.counted) CountLocked(*state_, item.bytes);
    state_->items.push_back(std::move(item));
    if (state_->draining) return;
    state_->draining = true;
  }
  StartDrain();
}

void RPCInbox::StartDrain() {
  if (pool_->Post([state = state_] { Drain(state); })) return;
  // The pool has shut down: nothing will ever run what waits here, and what it holds
  // (the connection's session, which holds this inbox) would keep itself alive.
  std::deque<Item> dropped;
  {
    std::lock_guard lock(state_->mu);
    dropped.swap(state_->items);
    state_->draining = false;
  }
}

void RPCInbox::Drain(const std::shared_ptr<State>& state) {
  for (;;) {
    Item item;
    {
      std::lock_guard lock(state->mu);
      if (state->items.empty()) {
        state->draining = false;
        return;
      }
      item = std::move(state->items.front());
      state->items.pop_front();
    }
    item.task();
    item.task = nullptr;  // what it held goes before the next message is taken
    if (!item.counted) continue;
    std::lock_guard lock(state->mu);
    UncountLocked(*state, item.bytes);
  }
}

std::size_t RPCInbox::messages() const {
  std::lock_guard lock(state_->mu);
  return state_->messages;
}

std::size_t RPCInbox::bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->bytes;
}

}  // namespace kuv
