#include "jsengine/isolate_registry.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "jsengine/isolate.h"

namespace jsengine {

namespace {

struct Registry {
  // An uncontended plain mutex is cheaper than a shared one for these short lookups.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu;
  std::unordered_map<V8IsolatePtr, IsolatePtr> isolates;
};

Registry& Isolates() {
  static Registry* const registry = new Registry();  // never destroyed: used at exit
  return *registry;
}

}  // namespace

IsolatePtr CreateIsolate(V8IsolatePtr ptr, V8AllocatorPtr allocator, HeapLimitHandler on_heap_limit,
                         std::unique_ptr<V8RunClock> run_clock) {
  auto iso =
      std::make_shared<Isolate>(ptr, allocator, std::move(on_heap_limit), std::move(run_clock));
  Registry& registry = Isolates();
  std::lock_guard<std::mutex> guard(registry.mu);
  registry.isolates[ptr] = iso;
  return iso;
}

IsolatePtr FindIsolate(V8IsolatePtr ptr) {
  Registry& registry = Isolates();
  std::lock_guard<std::mutex> guard(registry.mu);
  auto it = registry.isolates.find(ptr);
  return it == registry.isolates.end() ? nullptr : it->second;
}

void DeleteIsolate(V8IsolatePtr ptr) {
  IsolatePtr removed;  // destroyed after the mutex is released
  Registry& registry = Isolates();
  std::lock_guard<std::mutex> guard(registry.mu);
  auto it = registry.isolates.find(ptr);
  if (it == registry.isolates.end()) return;
  removed = std::move(it->second);
  registry.isolates.erase(it);
}

std::vector<IsolatePtr> RegisteredIsolates() {
  std::vector<IsolatePtr> all;
  Registry& registry = Isolates();
  std::lock_guard<std::mutex> guard(registry.mu);
  all.reserve(registry.isolates.size());
  for (const auto& [ptr, iso] : registry.isolates) all.push_back(iso);
  return all;
}

}  // namespace jsengine
