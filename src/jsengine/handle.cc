#include "jsengine/handle.h"

#include <utility>

#include "jsengine/isolate.h"

namespace jsengine {

Handle::Handle(std::shared_ptr<jsengine::Isolate> iso, V8Cell* cell, ReleaseFunction release)
    : iso_(std::move(iso)), release_(release), cell_(cell) {}

Handle::~Handle() { Handle::Dispose(); }

void Handle::Dispose() {
  if (!iso_ || disposed_.load(std::memory_order_acquire)) return;
  {
    // Most wrappers are disposed explicitly and then destroyed: the second release needs
    // no isolate lock to find that nothing is left to do, and neither does a wrapper that
    // never got its cell.
    std::lock_guard<std::mutex> guard(mu_);
    if (disposed_.load(std::memory_order_relaxed)) return;
    if (cell_ == nullptr && users_ == 0) {
      disposed_.store(true, std::memory_order_release);
      return;
    }
  }
  IsolateReadLock lock(*iso_, IsolateReadLock::OtherRuns::kIgnore);
  DisposeLocked(lock);
}

bool Handle::DisposeLocked(IsolateReadLock& lock) {
  V8Cell* to_release = nullptr;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (disposed_.load(std::memory_order_relaxed)) return true;
    disposed_.store(true, std::memory_order_release);
    if (users_ > 0) return false;
    std::swap(to_release, cell_);
  }
  // A disposed isolate passes null: the engine state the cell pointed into is gone. So
  // does one closed while another thread's script was stuck in it, which keeps the
  // engine's locker: its handles go with it when it is disposed.
  if (to_release != nullptr) release_(lock.Enter(), to_release);
  return true;
}

bool Handle::Disposed() const {
  std::lock_guard<std::mutex> guard(mu_);
  return disposed_.load(std::memory_order_relaxed);
}

V8Cell* Handle::Acquire(V8IsolatePtr isolate) const {
  std::lock_guard<std::mutex> guard(mu_);
  if (disposed_.load(std::memory_order_relaxed)) return nullptr;
  if (cell_ == nullptr && (isolate == nullptr || (cell_ = MakeCell(isolate)) == nullptr)) {
    return nullptr;
  }
  ++users_;
  return cell_;
}

V8Cell* Handle::Drop() const {
  std::lock_guard<std::mutex> guard(mu_);
  V8Cell* to_release = nullptr;
  if (--users_ == 0 && disposed_.load(std::memory_order_relaxed)) std::swap(to_release, cell_);
  return to_release;
}

namespace internal {

HandleUse::HandleUse(const Handle* handle, V8IsolatePtr isolate)
    : handle_(handle), isolate_(isolate), cell_(handle ? handle->Acquire(isolate) : nullptr) {
  if (cell_ == nullptr) handle_ = nullptr;
}

HandleUse::~HandleUse() {
  if (handle_ == nullptr) return;
  if (V8Cell* to_release = handle_->Drop()) handle_->release_(isolate_, to_release);
}

}  // namespace internal
}  // namespace jsengine
