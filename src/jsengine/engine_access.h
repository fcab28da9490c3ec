// The few engine services the host side's call path needs without going through a
// result record: kept apart so that host files never include the engine's headers.
#pragma once

#include "jsengine/v8_types.h"

namespace jsengine::internal {

// Runs `fn(arg)` while this thread holds the engine's locker for `isolate` (taken again
// when this thread already holds it). Host functions run only under that locker, so
// state that only they and this touch needs no lock of its own.
void WithEngineLocker(V8IsolatePtr isolate, void (*fn)(void*), void* arg);

// The record behind the host function whose call `info` describes. Only for calls that
// arrive through the trampoline, which has already checked the function's data.
V8CallbackPtr CallbackRecordOf(V8FunctionCallbackInfoPtr info);

}  // namespace jsengine::internal
