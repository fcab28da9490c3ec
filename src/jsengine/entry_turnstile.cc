/*
 * Counts the nested entries of the thread inside, so that only its outermost Leave unlocks.
 */
#include "jsengine/entry_turnstile.h"

namespace jsengine {

bool EntryTurnstile::EnterAgain() {
  if (!InsideOnThisThread()) return false;
  ++depth_;
  return true;
}

void EntryTurnstile::Entered() {
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  depth_ = 1;
}

void EntryTurnstile::Leave() {
  if (--depth_ > 0) return;
  // Cleared before the unlock: afterwards it could wipe the next thread's id.
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mu_.unlock();
}

}  // namespace jsengine
