// What the engine data of a host function made by NewFunction points at: the engine
// interface's record, followed by the route to the host callback. The record stays with
// the isolate until it is disposed, because a script may keep the engine function; the
// route (callback and isolate) is cut when the host disposes its Function and is
// destroyed once no call of it is in flight any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "jsengine/fwd.h"
#include "jsengine/v8_types.h"

namespace jsengine::internal {

struct HostFunctionRecord : V8Callback {
  // Set once by the Function's Dispose, from any thread; read on every call, which costs
  // a plain load.
  std::atomic<bool> cut{false};
  // The fields below are touched only under the engine's locker of the isolate: script
  // calls of the function hold it, and the reclaim in CutHostFunctionRoute takes it.
  // That keeps the common path free of atomic read-modify-writes and mutexes.
  int calls_in_flight = 0;
  HostCallback callback;
  // Owned here so that the call information can lend it without a reference count.
  IsolatePtr iso;
};

// A record for `callback` under a new callback id, routed through HostFunctionDispatch.
std::unique_ptr<HostFunctionRecord> NewHostFunctionRecord(IsolatePtr iso, HostCallback callback);

// The entry point of every host function's record: runs the callback on this thread. A
// C++ exception from the callback becomes a script Error; none escapes into the engine.
void HostFunctionDispatch(V8FunctionCallbackInfo info);

// Later script calls of the function return undefined without running the callback.
// With `reclaim`, the callback and the isolate reference are destroyed now (outside the
// engine's locker, which this takes), or by the last call still in flight, which may be
// the caller's own. Without it nothing waits for the locker: a script call in flight
// that ends after the cut destroys them, else the isolate's disposal does.
// `isolate` is the engine isolate under the caller's read lock; null once it was
// disposed, when the record is gone with it and nothing is touched.
void CutHostFunctionRoute(V8IsolatePtr isolate, HostFunctionRecord* record, bool reclaim);

}  // namespace jsengine::internal
