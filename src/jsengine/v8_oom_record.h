// The record an isolate leaves when the engine ends the process for want of memory.
#pragma once

#include <cstddef>

namespace jsengine::internal {

// Writes `size` bytes of `data` to `path`, created (mode 0644) or truncated, and syncs
// it. Only system calls, no allocation and no lock: it runs inside the engine's
// out-of-memory end, on a thread that may hold anything. Returns false on any failure.
bool WriteOomRecord(const char* path, const char* data, size_t size);

}  // namespace jsengine::internal
