// Built without RTTI, like the engine's library: the allocator derives from an engine
// class whose type information the library does not export.
#include "jsengine/v8_array_buffer_allocator.h"

#include <atomic>

namespace jsengine::internal {
namespace {

// Array buffers live outside the heap that the heap limit counts, so an isolate with a
// limit gets the same bound on them: past it an allocation fails, which the script sees
// as a RangeError (the engine collects garbage and tries once more first), instead of
// the process's memory growing without end.
class BoundedArrayBufferAllocator : public v8::ArrayBuffer::Allocator {
 public:
  explicit BoundedArrayBufferAllocator(size_t bound)
      : inner_(v8::ArrayBuffer::Allocator::NewDefaultAllocator()), bound_(bound) {}

  bool ok() const { return inner_ != nullptr; }

  void* Allocate(size_t length) override {
    if (!Reserve(length)) return nullptr;
    return Taken(inner_->Allocate(length), length);
  }
  void* AllocateUninitialized(size_t length) override {
    if (!Reserve(length)) return nullptr;
    return Taken(inner_->AllocateUninitialized(length), length);
  }
  void Free(void* data, size_t length) override {
    inner_->Free(data, length);
    if (data != nullptr) used_.fetch_sub(length, std::memory_order_relaxed);
  }

 private:
  bool Reserve(size_t length) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (length > bound_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + length, std::memory_order_relaxed));
    return true;
  }
  // Gives back the reservation of an allocation the inner allocator refused.
  void* Taken(void* data, size_t length) {
    if (data == nullptr) used_.fetch_sub(length, std::memory_order_relaxed);
    return data;
  }

  const std::unique_ptr<v8::ArrayBuffer::Allocator> inner_;
  const size_t bound_;
  std::atomic<size_t> used_{0};
};

}  // namespace

std::unique_ptr<v8::ArrayBuffer::Allocator> NewArrayBufferAllocator(size_t bound) {
  if (bound == 0) {
    return std::unique_ptr<v8::ArrayBuffer::Allocator>(
        v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  }
  auto bounded = std::make_unique<BoundedArrayBufferAllocator>(bound);
  if (!bounded->ok()) return nullptr;
  return bounded;
}

}  // namespace jsengine::internal
