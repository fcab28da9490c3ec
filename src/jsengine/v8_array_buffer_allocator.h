// The memory behind an isolate's array buffers.
#pragma once

#include <v8.h>

#include <cstddef>
#include <memory>

namespace jsengine::internal {

// The engine's default allocator when `bound` is 0; else one that refuses an allocation
// that would take the isolate's live array buffers past `bound` bytes. Null when the
// engine cannot make one.
std::unique_ptr<v8::ArrayBuffer::Allocator> NewArrayBufferAllocator(size_t bound);

}  // namespace jsengine::internal
