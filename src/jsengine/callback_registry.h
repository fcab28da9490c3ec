// The host callbacks of live host functions by id, and the dispatcher through which the
// engine's calls of them arrive. Ids count up from 1 and are never reused.
#pragma once

#include <cstdint>
#include <memory>

#include "jsengine/fwd.h"
#include "jsengine/v8_types.h"

namespace jsengine {

class Callbacks {
 public:
  int64_t Register(HostCallback callback);
  void Unregister(int64_t id);
  // The callback, or null when the id is not (or no longer) registered.
  std::shared_ptr<const HostCallback> Get(int64_t id) const;
};

// The process-wide registry.
Callbacks& CallbackRegistry();

// The dispatcher every host function's record names: finds the callback and the
// isolate of the call and runs the callback on this thread. A C++ exception from the
// callback becomes a script Error; none escapes into the engine.
void FunctionCallback(V8FunctionCallbackInfo info);

}  // namespace jsengine
