/*
 * Carries out property operations on script objects through the engine's C interface. An operation
 * takes the isolate's read lock, opens a handle use for each wrapper involved and passes their
 * cells to one engine call. When the isolate is closed or disposed, the lock's pointer is null and
 * goes on to those calls, with no early return here. Writes and deletes hand back the engine's
 * bool, while reads and creation turn its result into an error or a new wrapper.
 */
#include "jsengine/object.h"

#include <string>
#include <utility>

#include "jsengine/context.h"
#include "jsengine/function.h"
#include "jsengine/host_call.h"
#include "jsengine/isolate.h"
#include "jsengine/v8_api.h"

namespace jsengine {

Object::Object(IsolatePtr iso, V8Cell* cell) : Value(std::move(iso), cell) {}

bool Object::SetProperty(const ContextPtr& context, std::string_view name,
                         const ValuePtr& value) const {
  // Declared first so that it is destroyed last: the handle uses below end while the isolate is
  // still locked for reading.
  IsolateReadLock lock(Isolate());
  internal::HandleUse object(this, lock.ptr());
  internal::HandleUse ctx(context, lock.ptr());
  internal::HandleUse val(value, lock.ptr());
  // A string_view need not end in a NUL, which the engine call relies on, so this copy has to
  // outlive that call.
  const std::string key = internal::CText(name);
  return v8_objectSetProperty(lock.ptr(), ctx.cell(), object.cell(), key.c_str(), val.cell());
}

bool Object::SetLazyProperty(const ContextPtr& context, std::string_view name,
                             const FunctionPtr& producer) const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse object(this, lock.ptr());
  internal::HandleUse ctx(context, lock.ptr());
  internal::HandleUse function(producer, lock.ptr());
  const std::string key = internal::CText(name);
  return v8_objectSetLazyProperty(lock.ptr(), ctx.cell(), object.cell(), key.c_str(),
                                  function.cell());
}

bool Object::DeleteProperty(const ContextPtr& context, std::string_view name) const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse object(this, lock.ptr());
  internal::HandleUse ctx(context, lock.ptr());
  const std::string key = internal::CText(name);
  return v8_objectDeleteProperty(lock.ptr(), ctx.cell(), object.cell(), key.c_str());
}

util::Result<ValuePtr> Object::GetProperty(const ContextPtr& context, std::string_view name) const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse object(this, lock.ptr());
  internal::HandleUse ctx(context, lock.ptr());
  const std::string key = internal::CText(name);
  V8ValueOut out = v8_objectGetProperty(lock.ptr(), ctx.cell(), object.cell(), key.c_str());
  // What a getter threw comes back through this check, so out.ptr is wrapped only when there is no
  // error.
  if (util::Error err = internal::CheckOut(out, lock.ptr(), v8_valueDispose, "get property")) {
    return err;
  }
  return internal::CreateValue(Isolate(), out.ptr);
}

util::Result<ObjectPtr> NewObject(const IsolatePtr& iso, const ContextPtr& context) {
  IsolateReadLock lock(iso);
  internal::HandleUse ctx(context, lock.ptr());
  V8ObjectOut out = v8_objectNew(lock.ptr(), ctx.cell());
  util::Error err = internal::CheckOut(out, lock.ptr(), v8_valueDispose, "create object");
  if (err) {
    // This one failure reads without the ": null pointer" suffix.
    if (util::As<Exception>(err) == nullptr) return util::NewError("v8: failed to create object");
    // An Exception goes back unchanged, so the caller still sees what was thrown.
    return err;
  }
  return internal::CreateObject(iso, out.ptr);
}

namespace internal {

ObjectPtr CreateObject(IsolatePtr iso, V8Cell* cell) {
  return std::make_shared<Object>(std::move(iso), cell);
}

}  // namespace internal
}  // namespace jsengine
