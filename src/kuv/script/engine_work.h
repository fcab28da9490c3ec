// The work a script's modules hand to their engine off the script's own queue (a
// self-reload, the writing out of console lines): the engine counts it from the post
// until it returns, so that its disposal waits for what is under way, and work that
// starts once that disposal has begun leaves the engine alone. The engine's count
// (kuv/engine/posted_work.h) is what implements it.
#pragma once

#include <functional>

namespace kuv {

class IEngineWork {
 public:
  virtual ~IEngineWork() = default;

  // Runs `task` on the script pool, counted until it returns. False, the task dropped
  // uncalled, when the pool takes no more tasks.
  virtual bool Post(std::function<void()> task) = 0;
  // True once the engine's disposal has begun.
  virtual bool closed() const = 0;
};

}  // namespace kuv
