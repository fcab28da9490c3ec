// What every handle-owning wrapper (Context, Script, Value and its kinds) shares: the
// owning isolate and the engine cell, kept alive while operations use it. Release never
// waits: a Dispose that finds the cell in use (a listener that removes itself while it
// runs, a call in flight on another thread) leaves the release to the last user.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "jsengine/v8_types.h"

namespace jsengine {

class Isolate;
class IsolateReadLock;

namespace internal {
class HandleUse;
}

class Handle {
 public:
  using ReleaseFunction = void (*)(V8IsolatePtr, V8Cell*);

  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  virtual ~Handle();

  // The owning isolate.
  const std::shared_ptr<jsengine::Isolate>& Isolate() const { return iso_; }
  // Releases the handle once; later calls, and every later operation, find it null.
  virtual void Dispose();
  bool Disposed() const;

 protected:
  Handle(std::shared_ptr<jsengine::Isolate> iso, V8Cell* cell, ReleaseFunction release);
  // The release itself, under `lock` (the isolate's, held by the caller for reading),
  // which it passes into the engine only when the cell is to go now. False when an
  // operation still uses the cell, which the last such use then releases.
  bool DisposeLocked(IsolateReadLock& lock);
  // For a wrapper made without a cell: the cell, made when an operation first uses the
  // wrapper (null: the operation finds none). Runs under the wrapper's mutex, so it must
  // not wait for the engine's locker.
  virtual V8Cell* MakeCell(V8IsolatePtr /*isolate*/) const { return nullptr; }

 private:
  friend class internal::HandleUse;

  V8Cell* Acquire(V8IsolatePtr isolate) const;
  // Ends one use; a cell to release now when this was the last use after Dispose.
  V8Cell* Drop() const;

  const std::shared_ptr<jsengine::Isolate> iso_;
  const ReleaseFunction release_;
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::mutex mu_;  // guards the fields below only; never held across engine calls
  mutable V8Cell* cell_;
  mutable int users_ = 0;
  // Written under mu_; read without it only to skip a release that has already happened.
  std::atomic<bool> disposed_{false};
};

namespace internal {

// One operation's use of a wrapper's cell: null for a missing or disposed wrapper. The
// operation holds the isolate's read lock for longer than this use.
class HandleUse {
 public:
  HandleUse(const Handle* handle, V8IsolatePtr isolate);
  template <typename T>
  HandleUse(const std::shared_ptr<T>& handle, V8IsolatePtr isolate)
      : HandleUse(static_cast<const Handle*>(handle.get()), isolate) {}
  ~HandleUse();
  HandleUse(const HandleUse&) = delete;
  HandleUse& operator=(const HandleUse&) = delete;

  V8Cell* cell() const { return cell_; }

 private:
  const Handle* handle_;
  V8IsolatePtr isolate_;
  V8Cell* cell_;
};

}  // namespace internal
}  // namespace jsengine
