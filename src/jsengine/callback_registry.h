// Callback ids, and a registry of host callbacks by id with its dispatcher, for records
// made through the engine interface with FunctionCallback as their entry point. Host
// functions made by NewFunction carry their callback in their record instead (see
// host_function_record.h) and take no lookup per call. Ids count up from 1, are shared
// by both kinds and are never reused.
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

namespace internal {
// A fresh id from the registry's sequence, without an entry.
int64_t NewCallbackId();
}  // namespace internal

}  // namespace jsengine
