#include "control/memory_return.h"

#include <malloc.h>

#include <utility>

namespace control {
namespace {

// Blocks from this size up get a mapping of their own. Setting it also keeps glibc from
// raising it after the first large free (up to 32 MiB by default), which would put every
// later 10 MB message into an arena that never shrinks.
constexpr int kMmapThreshold = 256 << 10;

}  // namespace

void ConfigureAllocator() { ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold); }

std::size_t AllocatorFreeBytes() { return ::mallinfo2().fordblks; }

MemoryReturner::MemoryReturner(MemoryReturnOptions options)
    : options_(options), thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

MemoryReturner::~MemoryReturner() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void MemoryReturner::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    wake_.wait_for(lock, stop, options_.interval, [] { return false; });
    if (stop.stop_requested()) return;
    if (AllocatorFreeBytes() >= options_.min_free_bytes) ::malloc_trim(0);
  }
}

}  // namespace control
