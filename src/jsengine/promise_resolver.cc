/*
 * Creates promise resolvers and settles them. Resolving and rejecting share one path and differ
 * only in the engine function passed to it, whose bool is returned as it is. Reactions that the
 * engine runs during a settlement run under the read lock held here, so a disposal waits for them.
 */
#include "jsengine/promise_resolver.h"

#include <utility>

#include "jsengine/context.h"
#include "jsengine/host_call.h"
#include "jsengine/isolate.h"
#include "jsengine/v8_api.h"

namespace jsengine {

namespace {

using SettleFunction = bool (*)(V8IsolatePtr, V8ContextPtr, V8PromiseResolverPtr, V8ValuePtr);

bool Settle(const PromiseResolver& resolver, const ContextPtr& context, const ValuePtr& value,
            SettleFunction settle) {
  // Waits while a script of this isolate runs on another thread; if the isolate is closed
  // meanwhile, the wait ends and the pointer is null.
  IsolateReadLock lock(resolver.Isolate());
  internal::HandleUse self(&resolver, lock.ptr());
  internal::HandleUse ctx(context, lock.ptr());
  internal::HandleUse val(value, lock.ptr());
  return settle(lock.ptr(), ctx.cell(), self.cell(), val.cell());
}

}  // namespace

PromiseResolver::PromiseResolver(IsolatePtr iso, V8Cell* cell) : Object(std::move(iso), cell) {}

bool PromiseResolver::Resolve(const ContextPtr& context, const ValuePtr& value) const {
  return Settle(*this, context, value, v8_promiseResolverResolve);
}

bool PromiseResolver::Reject(const ContextPtr& context, const ValuePtr& value) const {
  return Settle(*this, context, value, v8_promiseResolverReject);
}

util::Result<PromiseResolverPtr> NewPromiseResolver(const IsolatePtr& iso,
                                                    const ContextPtr& context) {
  IsolateReadLock lock(iso);
  internal::HandleUse ctx(context, lock.ptr());
  V8PromiseResolverOut out = v8_promiseResolverNew(lock.ptr(), ctx.cell());
  if (util::Error err =
          internal::CheckOut(out, lock.ptr(), v8_valueDispose, "create promise resolver")) {
    return err;
  }
  // Reached only when the check found no error, and still under the lock.
  return std::make_shared<PromiseResolver>(iso, out.ptr);
}

}  // namespace jsengine
