#include "kuv/engine/engine_mutex.h"

#include <cstdio>
#include <cstdlib>

namespace kuv {

namespace {

// The thread this one runs script code for, while it does.
thread_local std::thread::id t_acting_for;

}  // namespace

EngineMutex::ActingFor::ActingFor(std::thread::id holder) : previous_(t_acting_for) {
  t_acting_for = holder;
}

EngineMutex::ActingFor::~ActingFor() { t_acting_for = previous_; }

// The check costs one atomic load, so it stays on in every build: a re-entry is a
// programming error that would otherwise hang the whole engine without a trace.
void EngineMutex::CheckNotHeld() const {
  if (!HeldByThisThread()) return;
  std::fputs(
      "kuv: the engine lock was taken again by the thread that holds it; code that runs "
      "under the lock must call the engine from a task of its own\n",
      stderr);
  std::fflush(stderr);
  std::abort();
}

void EngineMutex::lock() {
  CheckNotHeld();
  mu_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool EngineMutex::try_lock_for(std::chrono::milliseconds timeout) {
  CheckNotHeld();
  if (!mu_.try_lock_for(timeout)) return false;
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

void EngineMutex::unlock() {
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mu_.unlock();
}

bool EngineMutex::HeldByThisThread() const {
  const std::thread::id owner = owner_.load(std::memory_order_relaxed);
  if (owner == std::thread::id()) return false;
  return owner == std::this_thread::get_id() || owner == t_acting_for;
}

}  // namespace kuv
