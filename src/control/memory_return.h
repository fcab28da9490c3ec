// Giving memory back after a burst. A desktop process spends most of its life idle: what
// a burst of large requests or messages took must not stay with the allocator. Large
// buffers are mapped on their own (so freeing one unmaps it), and a background check
// returns the allocator's free pages once enough of them have piled up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <thread>

namespace control {

// Process-wide allocator settings; call first thing in main, before any thread starts.
void ConfigureAllocator();

// What the allocator holds free, in bytes (all arenas).
std::size_t AllocatorFreeBytes();

struct MemoryReturnOptions {
  std::chrono::milliseconds interval{5'000};
  // Below this much free memory a check does nothing: trimming walks every arena, and
  // a little free memory is what keeps small allocations fast.
  std::size_t min_free_bytes = 16 << 20;
};

// Checks every interval and trims the allocator's arenas when they hold enough free
// memory. Stops (and joins its thread) when destroyed.
class MemoryReturner {
 public:
  explicit MemoryReturner(MemoryReturnOptions options = {});
  ~MemoryReturner();
  MemoryReturner(const MemoryReturner&) = delete;
  MemoryReturner& operator=(const MemoryReturner&) = delete;

 private:
  void Run(std::stop_token stop);

  const MemoryReturnOptions options_;
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace control
