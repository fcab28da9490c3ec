// The few engine services the host side's call path needs without going through a
// result record: kept apart so that host files never include the engine's headers.
#pragma once

#include <cstddef>

#include "jsengine/v8_types.h"

namespace jsengine::internal {

// What a V8FunctionCallbackInfoPtr designates: the trampoline's frame for one call of a
// host function, on its stack until the call returns. Carrying the record beside the
// engine's call information spares the entry point a second read of the function's data.
struct CallFrame {
  const void* info;  // the engine's call information
  V8CallbackPtr record;
};

// The record of the host function whose call `info` describes.
inline V8CallbackPtr CallbackRecordOf(V8FunctionCallbackInfoPtr info) {
  return reinterpret_cast<const CallFrame*>(info)->record;
}

// Runs `fn(arg)` while this thread holds the engine's locker for `isolate` (taken again
// when this thread already holds it). Host functions run only under that locker, so
// state that only they and this touch needs no lock of its own.
void WithEngineLocker(V8IsolatePtr isolate, void (*fn)(void*), void* arg);

// Handle cells made and not yet freed, over all isolates: what a wrapper still holds,
// or what leaked.
std::size_t LiveCellCount();

}  // namespace jsengine::internal
