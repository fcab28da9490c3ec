/*
 * Settles a promise in three steps: make the script value, hand it to the resolver, and dispose
 * the temporary wrapper before looking at the outcome, so that a refused settlement leaves no
 * value behind.
 */
#include "jsengine/convert/promise_settlement.h"

#include "jsengine/convert/value_conversion.h"
#include "jsengine/promise_resolver.h"
#include "jsengine/value.h"

namespace utilv8 {

util::Error ResolveUndefined(const jsengine::PromiseResolverPtr& resolver,
                             const jsengine::ContextPtr& context) {
  util::Result<jsengine::ValuePtr> undefined =
      jsengine::NewValueUndefined(resolver ? resolver->Isolate() : nullptr);
  if (!undefined.ok()) return util::Wrap(undefined.error(), "failed to create undefined value");
  const bool resolved = resolver->Resolve(context, *undefined);
  (*undefined)->Dispose();
  if (!resolved) return util::NewError("failed to resolve with undefined value");
  return util::Error();
}

util::Error ResolveAny(const jsengine::PromiseResolverPtr& resolver,
                       const jsengine::ContextPtr& context, const util::JsonValue& value) {
  util::Result<jsengine::ValuePtr> result = ConvertAnyToV8(context, value);
  if (!result.ok()) return util::Wrap(result.error(), "failed to create result");
  // The isolate comes from the context here, so a null resolver can get this far; it counts as a
  // refusal, and the value is still disposed.
  const bool resolved = resolver && resolver->Resolve(context, *result);
  (*result)->Dispose();
  if (!resolved) return util::NewError("failed to resolve with native object");
  return util::Error();
}

}  // namespace utilv8
