// Every live isolate by its engine pointer, so the dispatcher of host calls finds the
// Isolate of a running call. An entry lives from NewIsolate until Dispose.
#pragma once

#include <memory>
#include <vector>

#include "jsengine/fwd.h"
#include "jsengine/isolate.h"
#include "jsengine/v8_types.h"

namespace jsengine {

IsolatePtr CreateIsolate(V8IsolatePtr ptr, V8AllocatorPtr allocator,
                         HeapLimitHandler on_heap_limit = {},
                         std::unique_ptr<V8RunClock> run_clock = nullptr);
// The registered isolate, or null.
IsolatePtr FindIsolate(V8IsolatePtr ptr);
void DeleteIsolate(V8IsolatePtr ptr);
// Every registered isolate.
std::vector<IsolatePtr> RegisteredIsolates();

}  // namespace jsengine
