/*
 * Wraps the engine's context calls: under the isolate's read lock, each asks the engine for a cell
 * and lets CheckOut report a failure before the cell is wrapped.
 */
#include "jsengine/context.h"

#include <utility>

#include "jsengine/host_call.h"
#include "jsengine/isolate.h"
#include "jsengine/object.h"
#include "jsengine/v8_api.h"

namespace jsengine {

// The disposer given to the base handle is the one NewContext hands to CheckOut, so both routes
// release a context cell alike.
Context::Context(IsolatePtr iso, V8Cell* cell) : Handle(std::move(iso), cell, v8_contextDispose) {}

util::Result<ObjectPtr> Context::Global() const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse context(this, lock.ptr());
  V8ObjectOut out = v8_contextGlobal(lock.ptr(), context.cell());
  if (util::Error err =
          internal::CheckOut(out, lock.ptr(), v8_valueDispose, "get global context object")) {
    return err;
  }
  return internal::CreateObject(Isolate(), out.ptr);
}

util::Result<ContextPtr> NewContext(const IsolatePtr& iso) {
  IsolateReadLock lock(iso);
  V8ContextOut out = v8_contextNew(lock.ptr());
  if (util::Error err = internal::CheckOut(out, lock.ptr(), v8_contextDispose, "create context")) {
    return err;
  }
  return std::make_shared<Context>(iso, out.ptr);
}

}  // namespace jsengine
